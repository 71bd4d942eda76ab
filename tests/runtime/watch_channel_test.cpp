/*
 * Tests the watch channel: a WatchSender holds one value, and each WatchReceiver tracks the last
 * version it has seen. changed() completes with true when an unseen version exists, marking it
 * seen, and with false once the sender is gone and everything has been seen; send_if_modified
 * notifies only when its callback returns true. Further tests race changed() against a broadcast
 * receive with awaitable operators and check that no value is lost, and that arm() registers a
 * WakeSignal which a real change or the sender's departure wakes.
 */
#include "runtime/watch_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "run_coro.hpp"
#include "runtime/broadcast_channel.hpp"
#include "runtime/runtime.hpp"
#include "wake_probe.hpp"

namespace quarnel_core::runtime {
namespace {

using test_support::run_coro;
using test_support::WakeProbe;
using namespace boost::asio::experimental::awaitable_operators;

// Modifier for send_if_modified: it reports true only when it flipped the flag, so a second call
// is a no-op update.
bool set_true(bool& flag) {
  if (flag) return false;
  flag = true;
  return true;
}

TEST(WatchChannel, SubscriberHasSeenTheCurrentValue) {
  auto sender = make_watch<int>(5);
  auto receiver = sender.subscribe();
  EXPECT_EQ(receiver.borrow(), 5);
  // Subscribing counts the current version as seen.
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(sender.send_replace(6), 5);
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow(), 6);
  EXPECT_TRUE(receiver.has_changed());  // borrowing does not mark it seen
}

TEST(WatchChannel, NoOpUpdateChangesNothing) {
  auto sender = make_watch<bool>(false);
  auto receiver = sender.subscribe();
  EXPECT_TRUE(sender.send_if_modified(set_true));
  EXPECT_FALSE(sender.send_if_modified(set_true));
  EXPECT_TRUE(receiver.borrow());
  asio::io_context io;
  // The first update is unseen, so changed() completes at once; the refused second update created
  // no new version.
  EXPECT_TRUE(run_coro(io, receiver.changed()));
  EXPECT_FALSE(receiver.has_changed());
}

TEST(WatchChannel, CopyRemembersTheSeenVersion) {
  asio::io_context io;
  auto sender = make_watch<int>(0);
  auto before = sender.subscribe();
  sender.send_replace(1);
  // Copied before the change was seen, so the copy still sees it as unseen after the original
  // marks it seen.
  WatchReceiver<int> copy_unseen = before;
  EXPECT_TRUE(run_coro(io, before.changed()));
  WatchReceiver<int> copy_seen = before;
  EXPECT_TRUE(copy_unseen.has_changed());
  EXPECT_FALSE(copy_seen.has_changed());
}

TEST(WatchChannel, ChangeWakesEveryWaiterExactlyOnce) {
  constexpr int kWaiters = 4;
  asio::io_context io;
  std::optional<WatchSender<bool>> sender = make_watch<bool>(false);
  std::vector<std::vector<bool>> results(kWaiters);
  for (int w = 0; w < kWaiters; ++w) {
    // Each waiter records every answer of changed() until the sender is gone.
    asio::co_spawn(
        io,
        [](WatchReceiver<bool> receiver, std::vector<bool>& out) -> asio::awaitable<void> {
          for (;;) {
            const bool changed = co_await receiver.changed();
            out.push_back(changed);
            if (!changed) co_return;
          }
        }(sender->subscribe(), results[w]),
        asio::detached);
  }
  // The first poll leaves every waiter suspended in changed().
  io.poll();
  EXPECT_TRUE(sender->send_if_modified(set_true));
  io.poll();
  EXPECT_FALSE(sender->send_if_modified(set_true));  // already true: wakes nobody
  io.poll();
  // One real change gives each waiter exactly one true, and the no-op update gives nothing more.
  for (const auto& r : results) EXPECT_EQ(r, std::vector<bool>{true});
  // Dropping the sender wakes every waiter with false, which ends its loop.
  sender.reset();
  io.run();
  for (const auto& r : results) EXPECT_EQ(r, (std::vector<bool>{true, false}));
}

TEST(WatchChannel, DroppingTheSenderWakesReceiversWithFalse) {
  asio::io_context io;
  std::optional<WatchSender<bool>> sender = make_watch<bool>(false);
  auto receiver = sender->subscribe();
  auto pending = sender->subscribe();
  std::optional<bool> answer;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { answer = co_await pending.changed(); }, asio::detached);
  io.poll();
  EXPECT_FALSE(answer.has_value());
  sender->send_replace(true);
  sender.reset();
  io.run();
  EXPECT_EQ(answer, true);                        // the change is reported first
  EXPECT_FALSE(run_coro(io, pending.changed()));  // then the closed channel
  EXPECT_TRUE(run_coro(io, receiver.changed()));
  EXPECT_FALSE(run_coro(io, receiver.changed()));
  EXPECT_TRUE(receiver.borrow());
}

TEST(WatchChannel, CancelledWaitMarksNothingSeen) {
  asio::io_context io;
  auto sender = make_watch<int>(0);
  auto receiver = sender.subscribe();
  auto timed_out = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A zero delay lets the timer win the race, cancelling the pending changed().
    timer.expires_after(std::chrono::seconds(0));
    auto winner = co_await (receiver.changed() || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer's branch.
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(run_coro(io, timed_out()));
  sender.send_replace(1);
  // The cancelled wait marked nothing seen, so the later change is reported.
  EXPECT_TRUE(run_coro(io, receiver.changed()));
}

// A live loop as a listen stream runs it: the next broadcast value or a change of the flag,
// whichever comes first. Returns the values received before the flag was seen.
asio::awaitable<std::vector<int>> live_loop(BroadcastReceiver<int>& values,
                                            WatchReceiver<bool>& stop, bool flag_first) {
  std::vector<int> received;
  for (;;) {
    if (flag_first) {
      // Index 0 is stop's bool; the recv result is itself a variant in slot 1 whose int is the
      // value.
      auto first = co_await (stop.changed() || values.recv());
      if (first.index() == 0) co_return received;
      received.push_back(std::get<int>(std::get<1>(first)));
    } else {
      // A variant on the left of `||` is flattened: {int, Lagged, Closed, bool}.
      auto first = co_await (values.recv() || stop.changed());
      // Index 3 is the bool from stop.changed().
      if (first.index() == 3) co_return received;
      received.push_back(std::get<int>(first));
    }
  }
}

TEST(WatchChannel, RacingBranchesLoseNothing) {
  // Both branches are ready before the loop starts: whichever wins, the other consumes nothing.
  for (bool flag_first : {false, true}) {
    asio::io_context io;
    auto values = make_broadcast<int>(8);
    auto stop = make_watch<bool>(false);
    auto values_receiver = values.subscribe();
    auto stop_receiver = stop.subscribe();
    values.send(1);
    stop.send_if_modified(set_true);
    std::vector<int> received = run_coro(io, live_loop(values_receiver, stop_receiver, flag_first));
    while (auto left = values_receiver.try_recv()) received.push_back(std::get<int>(*left));
    EXPECT_EQ(received, std::vector<int>{1}) << "flag_first " << flag_first;
    // The flag change was consumed exactly once, by the loop.
    EXPECT_FALSE(stop_receiver.has_changed()) << "flag_first " << flag_first;
  }
}

TEST(WatchChannel, RacingBranchesLoseNothingAcrossThreads) {
  constexpr int kValues = 500;
  constexpr int kRounds = 20;
  AsyncRuntime runtime(1);
  for (int round = 0; round < kRounds; ++round) {
    auto values = make_broadcast<int>(1024);
    auto stop = make_watch<bool>(false);
    auto values_receiver = values.subscribe();
    auto stop_receiver = stop.subscribe();
    std::promise<std::vector<int>> result;
    auto listen = [&]() -> asio::awaitable<void> {
      result.set_value(co_await live_loop(values_receiver, stop_receiver, round % 2 == 1));
    };
    spawn_task(runtime.executor(), listen());
    std::thread producer([&] {
      for (int v = 1; v <= kValues; ++v) {
        values.send(v);
        // The flag is raised halfway, so the loop may stop while values are still arriving; the
        // drain below collects the rest.
        if (v == kValues / 2) stop.send_if_modified(set_true);
      }
    });
    producer.join();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(test_support::kMaxTestWait), std::future_status::ready);
    std::vector<int> received = future.get();
    while (auto left = values_receiver.try_recv()) received.push_back(std::get<int>(*left));
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kValues)) << "round " << round;
    // All values arrive once and in order, across the loop and the drain together.
    for (int v = 1; v <= kValues; ++v) ASSERT_EQ(received[v - 1], v);
  }
}

TEST(WatchChannel, ArmAnswersFalseForAnUnseenChangeOrAGoneSender) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  std::optional<WatchSender<int>> sender = make_watch<int>(0);
  auto receiver = sender->subscribe();
  // arm returns true when nothing is unseen and the sender is alive.
  EXPECT_TRUE(receiver.arm(signal));
  sender->send_replace(1);
  // An unseen change makes arm return false instead of registering a wait.
  EXPECT_FALSE(receiver.arm(signal));
  EXPECT_TRUE(receiver.has_changed());  // arming marks nothing seen
  EXPECT_TRUE(run_coro(io, receiver.changed()));
  EXPECT_TRUE(receiver.arm(signal));
  sender.reset();
  EXPECT_FALSE(receiver.arm(signal));
}

TEST(WatchChannel, ArmedReceiverIsWokenByAChangeButNotByANoOpUpdate) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  auto sender = make_watch<bool>(false);
  auto receiver = sender.subscribe();
  ASSERT_TRUE(receiver.arm(signal));
  ASSERT_TRUE(receiver.arm(signal));  // armed already: one place, woken once
  WakeProbe probe(io, signal);
  // A callback returning false leaves the armed signal untouched.
  sender.send_if_modified([](bool&) { return false; });
  EXPECT_FALSE(probe.woken());
  EXPECT_TRUE(sender.send_if_modified(set_true));
  EXPECT_TRUE(probe.woken());
  // The signal was woken once and not re-armed, so a new probe sees nothing.
  WakeProbe after(io, signal);
  EXPECT_FALSE(after.woken());
}

TEST(WatchChannel, ArmedReceiverIsWokenWhenTheSenderGoes) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  std::optional<WatchSender<int>> sender = make_watch<int>(0);
  auto receiver = sender->subscribe();
  ASSERT_TRUE(receiver.arm(signal));
  WakeProbe probe(io, signal);
  sender.reset();
  EXPECT_TRUE(probe.woken());
}

TEST(WatchChannel, ACopyOrAGoneReceiverTakesNoArmingFromTheOthers) {
  asio::io_context io;
  auto signal = std::make_shared<WakeSignal>(io.get_executor());
  auto copy_signal = std::make_shared<WakeSignal>(io.get_executor());
  auto sender = make_watch<int>(0);
  auto receiver = sender.subscribe();
  ASSERT_TRUE(receiver.arm(signal));
  {
    WatchReceiver<int> copy = receiver;
    // The copy's arming goes away with the copy and does not replace the original's, so only the
    // original's signal wakes.
    ASSERT_TRUE(copy.arm(copy_signal));
  }
  WakeProbe probe(io, signal);
  WakeProbe copy_probe(io, copy_signal);
  sender.send_replace(1);
  EXPECT_TRUE(probe.woken());
  EXPECT_FALSE(copy_probe.woken());
}

}  // namespace
}  // namespace quarnel_core::runtime
