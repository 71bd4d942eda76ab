/*
 * Runs a job periodically on a strand. start builds the ticker, then spawns run on the timer's
 * strand; run waits one period, checks stopping_ and calls the job, and loops until stopped. stop
 * posts both the flag and a cancel onto that same strand, so a wait that has already completed
 * still sees the flag once it resumes. The watch sender lives in run's frame, and finished() waits
 * for the channel to close when that frame ends.
 */
#include "server/ticker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "runtime/runtime.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;

std::shared_ptr<Ticker> Ticker::start(const asio::any_io_executor& executor,
                                      std::chrono::steady_clock::duration period,
                                      std::function<void()> job) {
  runtime::WatchSender<bool> finished = runtime::make_watch(false);
  std::shared_ptr<Ticker> ticker(
      new Ticker(executor, period, std::move(job), finished.subscribe()));
  // Through the timer's strand, so that `stop` and the task never run at once.
  runtime::spawn_task(ticker->timer_.get_executor(), run(ticker, std::move(finished)));
  return ticker;
}

Ticker::Ticker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
               std::function<void()> job, runtime::WatchReceiver<bool> finished)
    : timer_(asio::make_strand(executor)),
      period_(period),
      job_(std::move(job)),
      finished_(std::move(finished)) {}

// NOLINTNEXTLINE(performance-unnecessary-value-param): a coroutine keeps its arguments by value
asio::awaitable<void> Ticker::run(std::shared_ptr<Ticker> self,
                                  runtime::WatchSender<bool> finished) {
  while (!self->stopping_) {
    self->timer_.expires_after(self->period_);
    (void)co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Checks again after the wait: a cancelled wait, or one that completed before stop's post ran,
    // resumes here and must not run the job.
    if (self->stopping_) break;
    self->job_();
  }
  (void)finished;  // dropped with this frame: the channel closes
}

void Ticker::stop() {
  asio::post(timer_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    self->timer_.cancel();
  });
}

asio::awaitable<void> Ticker::finished() {
  runtime::WatchReceiver<bool> finished = finished_;
  while (co_await finished.changed()) {
  }
}

}  // namespace quarnel_core::server
