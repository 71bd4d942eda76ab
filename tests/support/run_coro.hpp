// run_coro: drives an io_context on the calling thread until one coroutine completes.
//
// For tests that await one engine, handler or primitive coroutine: the coroutine is spawned on
// `io` (or on an io_context of its own), the io_context runs on the test's thread until the
// coroutine's result is in, and its exception, if any, is rethrown. Afterwards `io` is left
// restarted, so the test may poll or run it again.
// A coroutine that cannot complete (a lost wake-up, a deadlock) fails after kMaxTestWait instead
// of hanging the suite; the bound only guards against hangs and asserts nothing about speed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quarnel_core::test_support {

inline constexpr std::chrono::seconds kMaxTestWait{20};

namespace detail {

struct CoroState {
  bool done = false;
  std::exception_ptr error;
  // Why the run ended without the result; shown when the coroutine did not complete.
  std::string unfinished;
};
template <class T>
struct CoroOutcome : CoroState {
  std::optional<T> value;
};
template <>
struct CoroOutcome<void> : CoroState {};

// The coroutine's completion handler holds every other reference to its outcome, so a lone
// reference to an outcome not done means the coroutine was destroyed unfinished.
template <class T>
bool destroyed_unfinished(const std::shared_ptr<CoroOutcome<T>>& outcome) {
  return !outcome->done && outcome.use_count() == 1;
}

template <class T>
std::string why_unfinished(const std::shared_ptr<CoroOutcome<T>>& outcome,
                           std::chrono::steady_clock::time_point start) {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return destroyed_unfinished(outcome)
             ? "it was destroyed after " + std::to_string(waited.count()) +
                   " ms: an operation it awaited was dropped"
             : "no result within " + std::to_string(waited.count()) + " ms";
}

template <class T>
void run_until_done(boost::asio::io_context& io, const std::shared_ptr<CoroOutcome<T>>& outcome) {
  // Held while the run lasts. A blocking-pool thread lets go of its own hold on `io` just after
  // posting a completion; when that was the last work it stops `io`, and that stop can land after
  // this run has begun, so a stop only ends the run together with the coroutine.
  auto busy = boost::asio::make_work_guard(io);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kMaxTestWait;
  while (!outcome->done && !destroyed_unfinished(outcome) &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_until(deadline);
  }
  if (!outcome->done) outcome->unfinished = why_unfinished(outcome, start);
  busy.reset();
  // An io_context that ran out of work stops; leave it ready for the test's next poll or run.
  io.restart();
}

template <class T>
boost::asio::awaitable<void> store_value(boost::asio::awaitable<T> coro,
                                         std::shared_ptr<CoroOutcome<T>> outcome) {
  outcome->value.emplace(co_await std::move(coro));
}

// The outcome is shared with the handler: a coroutine that times out may still complete later.
template <class T>
std::shared_ptr<CoroOutcome<T>> spawn_recorded(boost::asio::io_context& io,
                                               boost::asio::awaitable<T> coro) {
  auto outcome = std::make_shared<CoroOutcome<T>>();
  auto finish = [outcome](const std::exception_ptr& error) {
    outcome->error = error;
    outcome->done = true;
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(coro), finish);
  } else {
    // A value type need not be default-constructible, which co_spawn's handler would require.
    boost::asio::co_spawn(io, store_value(std::move(coro), outcome), finish);
  }
  return outcome;
}

template <class T>
T take_outcome(CoroOutcome<T>& outcome) {
  if (!outcome.done) {
    throw std::runtime_error("run_coro: the coroutine did not complete: " + outcome.unfinished);
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace detail

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> coro) {
  auto outcome = detail::spawn_recorded(io, std::move(coro));
  detail::run_until_done(io, outcome);
  return detail::take_outcome(*outcome);
}

// The same on an io_context of its own. It runs until no work is left, not only until the
// coroutine is done: a blocking-pool job still holds work on the io_context for a moment after
// its caller resumed, and the io_context must outlive that.
template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
  boost::asio::io_context io;
  auto outcome = detail::spawn_recorded(io, std::move(coro));
  const auto start = std::chrono::steady_clock::now();
  io.run_for(kMaxTestWait);
  if (!outcome->done) outcome->unfinished = detail::why_unfinished(outcome, start);
  return detail::take_outcome(*outcome);
}

}  // namespace quarnel_core::test_support
