// BodyBudget: the one budget of memory that buffered request bodies share, and its size.
//
// It owns a count of bytes in use against a fixed capacity and the queue of tasks waiting for
// room. A body reserves its bytes before they are read and gives them back when its memory is
// released; a body that does not fit waits, first come first served, and a body already holding
// bytes (one whose length was not announced, growing as it arrives) goes before bodies not yet
// begun, since finishing it is what frees memory soonest. It never blocks a thread, never resumes
// a waiter inline, and never reads a body itself: the connection does, and decides how long a
// body may wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "runtime/mutex.hpp"
#include "runtime/wake_signal.hpp"

namespace quarnel_core::server {

class BodyBudget;

// The bytes of the budget that one body holds; move-only, given back when released or destroyed.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyReservation&& other) noexcept;
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation();

  std::uint64_t bytes() const noexcept { return bytes_; }

  // Gives every byte back; the reservation is empty afterwards.
  void release() noexcept;

 private:
  friend class BodyBudget;
  std::shared_ptr<BodyBudget> budget_;
  std::uint64_t bytes_ = 0;
};

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  static std::shared_ptr<BodyBudget> create(std::uint64_t capacity);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::uint64_t capacity() const noexcept { return capacity_; }
  // A snapshot of the bytes reserved.
  std::uint64_t in_use() const;

  // Makes `reservation` hold `total` bytes now when they fit and nobody waits ahead of it;
  // never waits. True when it holds them.
  bool try_reserve(BodyReservation& reservation, std::uint64_t total);

  // Waits until `reservation` holds `total` bytes (nothing to do when it holds as many already);
  // true then. False at once when `total` is above the capacity: such a body never fits. A
  // reservation of another budget, or an empty one, is bound to this budget first. Cancellable:
  // a cancelled wait throws system_error(operation_aborted) and leaves the reservation as it was.
  boost::asio::awaitable<bool> reserve(BodyReservation& reservation, std::uint64_t total);

 private:
  friend class BodyReservation;
  struct Waiter;
  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}

  // Makes `reservation` one of this budget's, giving back what it held elsewhere.
  void bind(BodyReservation& reservation);
  // Takes `extra` bytes now when they fit and nobody waits ahead of a body of this kind.
  bool try_take(std::uint64_t extra, bool growing);
  bool take_locked(std::uint64_t extra, bool growing) REQUIRES(mutex_);
  void give_back(std::uint64_t bytes) noexcept;
  // Hands room to the waiters at the head of the queues while they fit, in order.
  void grant_waiters() noexcept;

  const std::uint64_t capacity_;
  mutable runtime::Mutex mutex_;
  std::uint64_t in_use_ GUARDED_BY(mutex_) = 0;
  runtime::detail::WaitList growing_ GUARDED_BY(mutex_);  // bodies holding bytes already
  runtime::detail::WaitList starting_ GUARDED_BY(mutex_);
};

// The machine's memory: the physical memory, or the cgroup's memory limit when that is lower.
// 0 when neither can be read.
std::uint64_t machine_memory_bytes();

// The budget when none is configured: a sixteenth of `machine_memory`, and room for at least two
// bodies of `max_world_bytes`.
std::uint64_t default_body_buffer_bytes(std::uint64_t max_world_bytes,
                                        std::uint64_t machine_memory);

// The budget in force: `configured` (0: the default), never below `max_world_bytes`, so that one
// body of the largest size always fits.
std::uint64_t body_buffer_bytes(std::uint64_t configured, std::uint64_t max_world_bytes,
                                std::uint64_t machine_memory);

}  // namespace quarnel_core::server
