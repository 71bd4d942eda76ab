#include "server/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "run_coro.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
using test_support::run_coro;

// A body that waits for its bytes (`spawn_body`), and how its wait ended.
struct Body {
  BodyReservation reservation;
  bool granted = false;
  std::exception_ptr error;
  bool done = false;
};

asio::awaitable<void> wait_for_room(std::shared_ptr<BodyBudget> budget, Body& body,
                                    std::uint64_t total, int id, std::vector<int>& order) {
  body.granted = co_await budget->reserve(body.reservation, total);
  order.push_back(id);
}

// Starts a wait of `body` for `total` bytes; `order` records `id` once they are its.
void spawn_body(asio::io_context& io, const std::shared_ptr<BodyBudget>& budget, Body& body,
                std::uint64_t total, int id, std::vector<int>& order,
                asio::cancellation_slot slot = {}) {
  asio::co_spawn(io, wait_for_room(budget, body, total, id, order),
                 asio::bind_cancellation_slot(slot, [&body](const std::exception_ptr& e) {
                   body.error = e;
                   body.done = true;
                 }));
}

bool aborted(const Body& body) {
  try {
    if (body.error) std::rethrow_exception(body.error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

TEST(BodyBudget, ReservesWhileRoomLastsAndReleaseGivesItBack) {
  auto budget = BodyBudget::create(100);
  BodyReservation first;
  BodyReservation second;
  EXPECT_TRUE(run_coro(budget->reserve(first, 60)));
  EXPECT_TRUE(run_coro(budget->reserve(second, 40)));
  EXPECT_EQ(budget->in_use(), 100u);
  EXPECT_EQ(first.bytes(), 60u);

  // Asking again for what it holds, or less, changes nothing.
  EXPECT_TRUE(run_coro(budget->reserve(first, 30)));
  EXPECT_EQ(first.bytes(), 60u);

  first.release();
  EXPECT_EQ(first.bytes(), 0u);
  EXPECT_EQ(budget->in_use(), 40u);
  {
    BodyReservation moved = std::move(second);
    EXPECT_EQ(moved.bytes(), 40u);
    EXPECT_EQ(budget->in_use(), 40u);
  }
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, BodyAboveTheCapacityIsRefusedAtOnce) {
  auto budget = BodyBudget::create(100);
  BodyReservation held;
  EXPECT_TRUE(run_coro(budget->reserve(held, 100)));
  BodyReservation huge;
  // Refused without waiting for the room that is in use, since it could never fit.
  EXPECT_FALSE(run_coro(budget->reserve(huge, 101)));
  EXPECT_EQ(huge.bytes(), 0u);
  EXPECT_EQ(budget->in_use(), 100u);
}

TEST(BodyBudget, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  auto budget = BodyBudget::create(100);
  BodyReservation held;
  EXPECT_TRUE(run_coro(budget->reserve(held, 80)));
  std::vector<int> order;
  Body big;
  Body small;
  spawn_body(io, budget, big, 50, 1, order);
  spawn_body(io, budget, small, 10, 2, order);
  io.poll();
  // The small one would fit, but the big one came first.
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(budget->in_use(), 80u);

  held.release();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(big.granted && small.granted);
  EXPECT_EQ(budget->in_use(), 60u);
  big.reservation.release();
  small.reservation.release();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, GrowingBodyGoesBeforeBodiesNotYetBegun) {
  asio::io_context io;
  auto budget = BodyBudget::create(100);
  BodyReservation growing;
  EXPECT_TRUE(run_coro(budget->reserve(growing, 50)));
  BodyReservation other;
  EXPECT_TRUE(run_coro(budget->reserve(other, 30)));
  std::vector<int> order;
  Body starting;
  spawn_body(io, budget, starting, 30, 1, order);
  io.poll();
  EXPECT_TRUE(order.empty());

  // Room for 20 more: the body under way takes it although another arrived before.
  EXPECT_TRUE(run_coro(io, budget->reserve(growing, 70)));
  EXPECT_EQ(growing.bytes(), 70u);
  EXPECT_TRUE(order.empty());

  // Once it waits as well, room goes to it first.
  Body grows_more;
  grows_more.reservation = std::move(growing);
  spawn_body(io, budget, grows_more, 90, 2, order);
  io.restart();
  io.poll();
  EXPECT_TRUE(order.empty());
  other.release();
  io.restart();
  io.poll();
  EXPECT_EQ(order, std::vector<int>{2});
  grows_more.reservation.release();
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(budget->in_use(), 30u);
}

TEST(BodyBudget, CancelledWaiterTakesNothingAndLetsTheNextThrough) {
  asio::io_context io;
  auto budget = BodyBudget::create(100);
  BodyReservation held;
  EXPECT_TRUE(run_coro(budget->reserve(held, 80)));
  std::vector<int> order;
  asio::cancellation_signal leave;
  Body gone;
  Body next;
  spawn_body(io, budget, gone, 50, 1, order, leave.slot());
  spawn_body(io, budget, next, 20, 2, order);
  io.poll();
  EXPECT_TRUE(order.empty());

  // Its client left: it leaves the head of the queue, and the body behind it fits.
  leave.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(gone.done);
  EXPECT_TRUE(aborted(gone));
  EXPECT_EQ(gone.reservation.bytes(), 0u);
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_EQ(budget->in_use(), 100u);

  // Nobody is left waiting: once all is given back, the whole budget is free at once.
  held.release();
  next.reservation.release();
  BodyReservation whole;
  EXPECT_TRUE(budget->try_reserve(whole, 100));
}

TEST(BodyBudget, RoomGrantedToADestroyedWaiterPassesOn) {
  asio::io_context io;
  auto budget = BodyBudget::create(100);
  BodyReservation held;
  EXPECT_TRUE(run_coro(budget->reserve(held, 80)));
  std::vector<int> order;
  Body next;
  {
    Body lost;
    asio::io_context doomed;
    spawn_body(doomed, budget, lost, 60, 1, order);
    doomed.poll();
    spawn_body(io, budget, next, 50, 2, order);
    io.poll();
    held.release();  // granted to the doomed waiter, whose resumption never runs
    EXPECT_EQ(budget->in_use(), 60u);
  }
  io.restart();
  io.poll();
  EXPECT_EQ(order, std::vector<int>{2});
  EXPECT_EQ(budget->in_use(), 50u);
}

TEST(BodyBudget, SizeComesFromTheMachineAndAlwaysHoldsTheLargestBody) {
  constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t configured;
    std::uint64_t max_world_bytes;
    std::uint64_t machine_memory;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 64 * kMiB, 16384 * kMiB, 1024 * kMiB},  // a sixteenth of the machine
      {0, 64 * kMiB, 1024 * kMiB, 128 * kMiB},    // at least two of the largest bodies
      {0, 64 * kMiB, 0, 128 * kMiB},              // memory unknown
      {0, kMax, 1024 * kMiB, kMax},               // no overflow
      {300 * kMiB, 64 * kMiB, 16384 * kMiB, 300 * kMiB},
      {10 * kMiB, 64 * kMiB, 16384 * kMiB, 64 * kMiB},  // one largest body always fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_buffer_bytes(c.configured, c.max_world_bytes, c.machine_memory), c.expected)
        << c.configured << " " << c.max_world_bytes << " " << c.machine_memory;
  }
  EXPECT_GT(machine_memory_bytes(), 0u);
}

}  // namespace
}  // namespace quarnel_core::server
