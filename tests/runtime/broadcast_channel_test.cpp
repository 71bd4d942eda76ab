/*
 * Tests the broadcast channel built by make_broadcast: senders share a ring whose capacity is
 * rounded up to a power of two, and each receiver from subscribe() reads, in order, the values
 * sent after it subscribed. A receiver that falls more than the capacity behind first gets Lagged
 * with the count overwritten, and once every sender copy is gone and held values are drained it
 * gets Closed. Reads go through coroutine recv() driven by run_coro, non-blocking try_recv, and
 * the batch calls take_ready_or_arm and take_shared_ready_or_arm, which arm a WakeSignal that a
 * WakeProbe observes when nothing is ready. Cancellation, moved and destroyed receivers, and a
 * producer thread feeding receivers on a worker thread are covered.
 */
#include "runtime/broadcast_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_coro.hpp"
#include "runtime/runtime.hpp"
#include "wake_probe.hpp"

namespace quarnel_core::runtime {
namespace {

using test_support::run_coro;
using test_support::WakeProbe;
using namespace boost::asio::experimental::awaitable_operators;
using Result = RecvResult<int>;

// Index 0 of RecvResult<int> is the value alternative, so this builds a received int as opposed to
// Lagged or Closed.
Result value(int v) { return Result(std::in_place_index<0>, v); }

// Receives until the channel reports Closed, returning everything seen (Closed last).
asio::awaitable<std::vector<Result>> drain(BroadcastReceiver<int>& receiver) {
  std::vector<Result> seen;
  for (;;) {
    seen.push_back(co_await receiver.recv());
    // Closed is pushed before returning, so the last element of the result is always Closed.
    if (std::holds_alternative<Closed>(seen.back())) co_return seen;
  }
}

// Arms `receiver` and answers true when nothing is ready; else takes one result and answers false.
bool arm(BroadcastReceiver<int>& receiver, const std::shared_ptr<WakeSignal>& signal) {
  std::vector<Result> ready;
  // A limit of 1 takes at most one result; the taken result is thrown away, only whether anything
  // was ready matters.
  return receiver.take_ready_or_arm(ready, 1, signal) == 0;
}

TEST(BroadcastChannel, CapacityIsRoundedUpToAPowerOfTwo) {
  // 0 and 1 both give 1, 3 gives 4, 1000 gives 1024, and exact powers of two are kept as asked.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 2},       {3, 4},
                                                       {4, 4}, {5, 8}, {1000, 1024}, {1024, 1024}};
  for (auto [asked, held] : cases) {
    EXPECT_EQ(make_broadcast<int>(asked).capacity(), held) << "asked " << asked;
  }
}

TEST(BroadcastChannel, SendWithoutReceiversDropsTheValue) {
  auto sender = make_broadcast<int>(4);
  // send returns how many receivers it reached; with none the value is dropped, and a later
  // subscriber never sees it.
  EXPECT_EQ(sender.send(1), 0u);
  auto receiver = sender.subscribe();
  EXPECT_FALSE(receiver.try_recv().has_value());
  EXPECT_EQ(sender.send(2), 1u);
  auto second = sender.subscribe();
  // Value 3 reaches both receivers, so the second one starts at 3 and not at the earlier 2.
  EXPECT_EQ(sender.send(3), 2u);
  EXPECT_EQ(receiver.try_recv(), value(2));
  EXPECT_EQ(receiver.try_recv(), value(3));
  EXPECT_EQ(second.try_recv(), value(3));
  EXPECT_FALSE(second.try_recv().has_value());
}

TEST(BroadcastChannel, EveryReceiverSeesEveryValueInOrder) {
  asio::io_context io;
  auto sender = make_broadcast<std::string>(8);
  auto a = sender.subscribe();
  auto b = sender.subscribe();
  for (const char* text : {"one", "two", "three"}) sender.send(text);
  for (auto* receiver : {&a, &b}) {
    for (const char* text : {"one", "two", "three"}) {
      EXPECT_EQ(run_coro(io, receiver->recv()), RecvResult<std::string>(text));
    }
  }
}

TEST(BroadcastChannel, LaggingReceiverLearnsHowManyItMissed) {
  struct Case {
    int sent;
    std::uint64_t missed;  // 0: no lag
    int first_kept;
  };
  // Capacity 4 (asked 3).
  const Case cases[] = {{4, 0, 1}, {5, 1, 2}, {10, 6, 7}, {64, 60, 61}};
  for (const Case& c : cases) {
    auto sender = make_broadcast<int>(3);
    auto receiver = sender.subscribe();
    for (int v = 1; v <= c.sent; ++v) sender.send(v);
    if (c.missed != 0) {
      EXPECT_EQ(receiver.try_recv(), Result(Lagged{c.missed})) << c.sent;
    }
    for (int v = c.first_kept; v <= c.sent; ++v) EXPECT_EQ(receiver.try_recv(), value(v));
    EXPECT_FALSE(receiver.try_recv().has_value());
  }
}

TEST(BroadcastChannel, LaggingReceiverResumesAtTheOldestHeldValueWhenWaiting) {
  asio::io_context io;
  auto sender = make_broadcast<int>(2);
  auto receiver = sender.subscribe();
  for (int v = 1; v <= 5; ++v) sender.send(v);
  // Capacity 2 after sending 5: values 1 to 3 were overwritten, so recv reports Lagged{3} and then
  // resumes at 4.
  EXPECT_EQ(run_coro(io, receiver.recv()), Result(Lagged{3}));
  EXPECT_EQ(run_coro(io, receiver.recv()), value(4));
  EXPECT_EQ(run_coro(io, receiver.recv()), value(5));
}

TEST(BroadcastChannel, DroppingTheLastSenderEndsEveryReceiverAfterDraining) {
  asio::io_context io;
  std::optional<BroadcastSender<int>> sender = make_broadcast<int>(4);
  // The copy is a second sender on the same channel; Closed comes only after both are gone.
  std::optional<BroadcastSender<int>> copy = *sender;
  auto early = sender->subscribe();
  auto waiting = sender->subscribe();

  // `waiting` is suspended in recv() when the values and the close arrive.
  auto waiting_result = std::make_shared<std::vector<Result>>();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { *waiting_result = co_await drain(waiting); },
      asio::detached);
  // poll drives `waiting` into its suspended recv() before anything is sent.
  io.poll();
  EXPECT_TRUE(waiting_result->empty());

  sender->send(1);
  sender->send(2);
  sender.reset();
  copy->send(3);
  // The channel is not closed yet here, because `copy` still exists.
  EXPECT_EQ(early.try_recv(), value(1));  // not Closed: one copy still holds the channel open
  copy.reset();
  io.run();

  const std::vector<Result> expected{value(2), value(3), Closed{}};
  // The waiting receiver saw every value and then Closed; `early` already took 1 through try_recv,
  // so it drains 2, 3 and Closed.
  EXPECT_EQ(*waiting_result, (std::vector<Result>{value(1), value(2), value(3), Closed{}}));
  EXPECT_EQ(run_coro(io, drain(early)), expected);
  // A second read after Closed answers Closed again.
  EXPECT_EQ(early.try_recv(), Result(Closed{}));  // and stays closed
}

TEST(BroadcastChannel, CancelledRecvConsumesNothing) {
  asio::io_context io;
  auto sender = make_broadcast<int>(4);
  auto receiver = sender.subscribe();
  auto timed_out = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(0));
    // The receive's variant is flattened into the result: {int, Lagged, Closed, timer}.
    auto winner = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 3;
  };
  EXPECT_TRUE(run_coro(io, timed_out()));
  sender.send(7);
  // Value 7 still arrives, showing the cancelled receive consumed nothing.
  EXPECT_EQ(run_coro(io, receiver.recv()), value(7));
}

TEST(BroadcastChannel, ArmedReceiverIsWokenByTheNextSendAndStaysArmedUntilThen) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  auto sender = make_broadcast<int>(4);
  auto receiver = sender.subscribe();
  ASSERT_TRUE(arm(receiver, signal));
  // A second arming with the same signal records the receiver once, so one send wakes it once.
  ASSERT_TRUE(arm(receiver, signal));  // arming twice keeps one place, woken once
  WakeProbe probe(io, signal);
  EXPECT_FALSE(probe.woken());
  sender.send(5);
  EXPECT_TRUE(probe.woken());
  WakeProbe after(io, signal);
  // A fresh probe stays unwoken: the send consumed the arming, and the receiver must arm again for
  // the next wake.
  EXPECT_FALSE(after.woken());  // the send took the arming; no second notification is held
  EXPECT_EQ(receiver.try_recv(), value(5));
}

TEST(BroadcastChannel, ArmedReceiverIsWokenWhenTheLastSenderGoes) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  std::optional<BroadcastSender<int>> sender = make_broadcast<int>(4);
  auto receiver = sender->subscribe();
  ASSERT_TRUE(arm(receiver, signal));
  WakeProbe probe(io, signal);
  sender.reset();
  EXPECT_TRUE(probe.woken());
  EXPECT_EQ(receiver.try_recv(), Result(Closed{}));
}

TEST(BroadcastChannel, AReceiverGoneWhileArmedLeavesTheOthersArmed) {
  asio::io_context io;
  auto gone_signal = std::make_shared<WakeSignal>(io.get_executor());
  auto kept_signal = std::make_shared<WakeSignal>(io.get_executor());
  auto sender = make_broadcast<int>(4);
  auto kept = sender.subscribe();
  {
    auto gone = sender.subscribe();
    ASSERT_TRUE(arm(gone, gone_signal));
    // Both `gone` and `moved` end with this scope; the arming travelled with the move, so
    // destroying `moved` removes it.
    auto moved = std::move(gone);  // the arming moves with the receiver
  }
  ASSERT_TRUE(arm(kept, kept_signal));
  WakeProbe gone_probe(io, gone_signal);
  WakeProbe kept_probe(io, kept_signal);
  // Only `kept` is counted by send, and the destroyed receiver's signal is never woken.
  EXPECT_EQ(sender.send(1), 1u);
  EXPECT_TRUE(kept_probe.woken());
  EXPECT_FALSE(gone_probe.woken());
}

TEST(BroadcastChannel, TakeReadyTakesInOrderUpToItsLimitAndArmsOnlyWhenNothingIsReady) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  std::optional<BroadcastSender<int>> sender = make_broadcast<int>(2);
  auto receiver = sender->subscribe();
  // Capacity 2 holds only 3 and 4, so 1 and 2 are reported as Lagged{2}.
  for (int v = 1; v <= 4; ++v) sender->send(v);  // 1 and 2 are overwritten
  std::vector<Result> taken;
  // The limit of 2 stops after Lagged{2} and 3, leaving 4 for the next call.
  EXPECT_EQ(receiver.take_ready_or_arm(taken, 2, signal), 2u);
  EXPECT_EQ(taken, (std::vector<Result>{Lagged{2}, value(3)}));
  WakeProbe probe(io, signal);
  // Something was ready, so this call takes 4 and does not arm.
  EXPECT_EQ(receiver.take_ready_or_arm(taken, 8, signal), 1u);
  EXPECT_EQ(taken.back(), value(4));
  EXPECT_FALSE(probe.woken());  // something was ready: nothing armed
  // Nothing is ready, so this call returns 0 and arms the signal for the next send.
  EXPECT_EQ(receiver.take_ready_or_arm(taken, 8, signal), 0u);
  sender->send(5);
  EXPECT_TRUE(probe.woken());
  sender.reset();
  taken.clear();
  // After the sender goes, the held 5 comes first and Closed follows in the same batch.
  EXPECT_EQ(receiver.take_ready_or_arm(taken, 8, signal), 2u);
  EXPECT_EQ(taken, (std::vector<Result>{value(5), Closed{}}));
}

TEST(BroadcastChannel, SharedTakeHandsEveryReceiverTheSendersOneValue) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  std::optional<BroadcastSender<std::string>> sender = make_broadcast<std::string>(2);
  auto first = sender->subscribe();
  auto second = sender->subscribe();
  // Capacity 2 after three sends keeps "b" and "c"; "a" is reported as Lagged{1}.
  for (const char* v : {"a", "b", "c"}) sender->send(v);  // "a" is overwritten
  std::vector<SharedRecvResult<std::string>> one;
  std::vector<SharedRecvResult<std::string>> other;
  EXPECT_EQ(first.take_shared_ready_or_arm(one, 8, signal), 3u);
  // A limit of 2 takes only Lagged{1} and "b" for the second receiver.
  EXPECT_EQ(second.take_shared_ready_or_arm(other, 2, signal), 2u);
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(std::get<Lagged>(one[0]), Lagged{1});
  EXPECT_EQ(*std::get<0>(one[1]), "b");
  EXPECT_EQ(*std::get<0>(one[2]), "c");
  ASSERT_EQ(other.size(), 2u);
  // Both receivers hold pointers to the same stored string, not separate copies.
  EXPECT_EQ(std::get<0>(other[1]).get(), std::get<0>(one[1]).get());

  WakeProbe probe(io, signal);
  // Nothing is left for `first`, so nothing is appended and the signal is armed.
  EXPECT_EQ(first.take_shared_ready_or_arm(one, 8, signal), 0u);
  EXPECT_EQ(one.size(), 3u);
  sender.reset();
  EXPECT_TRUE(probe.woken());
  one.clear();
  EXPECT_EQ(first.take_shared_ready_or_arm(one, 8, signal), 1u);
  EXPECT_TRUE(std::holds_alternative<Closed>(one.front()));
}

TEST(BroadcastChannel, ReceiversOnWorkerThreadsSeeAnOrderedStream) {
  constexpr int kValues = 20000;
  constexpr int kReceivers = 3;
  // One worker thread runs all three receiving tasks while a separate producer thread sends.
  AsyncRuntime runtime(1);
  std::optional<BroadcastSender<int>> sender = make_broadcast<int>(16);
  std::vector<BroadcastReceiver<int>> receivers;
  receivers.reserve(kReceivers);
  for (int r = 0; r < kReceivers; ++r) receivers.push_back(sender->subscribe());

  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    bool ordered = true;
  };
  std::vector<std::promise<Tally>> tallies(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    spawn_task(
        runtime.executor(),
        [](BroadcastReceiver<int>& receiver, std::promise<Tally>& out) -> asio::awaitable<void> {
          Tally tally;
          int last = 0;
          for (;;) {
            Result result = co_await receiver.recv();
            if (auto* v = std::get_if<int>(&result)) {
              // Values must strictly increase even across lags, since a lag only skips forward.
              tally.ordered = tally.ordered && *v > last;
              last = *v;
              ++tally.received;
            } else if (auto* lag = std::get_if<Lagged>(&result)) {
              tally.missed += lag->missed;
            } else {
              // The only remaining alternative is Closed, which ends the loop after the producer
              // drops the sender.
              break;
            }
          }
          out.set_value(tally);
        }(receivers[r], tallies[r]));
  }
  std::thread producer([&] {
    for (int v = 1; v <= kValues; ++v) sender->send(v);
    sender.reset();
  });
  producer.join();
  for (auto& promise : tallies) {
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(test_support::kMaxTestWait), std::future_status::ready);
    const Tally tally = future.get();
    EXPECT_TRUE(tally.ordered);
    // Every one of the 20000 values is either received or counted in a Lagged report, so nothing
    // vanishes unaccounted.
    EXPECT_EQ(tally.received + tally.missed, static_cast<std::uint64_t>(kValues));
  }
}

}  // namespace
}  // namespace quarnel_core::runtime
