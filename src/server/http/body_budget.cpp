/*
 * Shares a fixed number of bytes among request bodies. A BodyReservation records what one body
 * holds and returns it to its BodyBudget when released, moved over or destroyed. try_reserve takes
 * room only when it fits and no earlier waiter has priority. reserve otherwise queues the caller
 * in growing_, if it already holds bytes, or in starting_, and grant_waiters runs after each
 * return to hand room to queue heads in order. The file also sizes the budget from physical
 * memory, any cgroup limit and the largest body.
 */
#include "server/http/body_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/scoped_lock.hpp"

namespace quarnel_core::server {

namespace asio = boost::asio;
using runtime::ScopedLock;
using runtime::WakeSignal;
using runtime::detail::WaitNode;

struct BodyBudget::Waiter : WaitNode {
  std::uint64_t extra = 0;  // the bytes it waits for, beyond those it holds
  bool growing = false;     // queued among the bodies under way
};

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyReservation::~BodyReservation() { release(); }

void BodyReservation::release() noexcept {
  // Moving the pointer out leaves the reservation unbound even when it held nothing, and keeps the
  // budget alive through give_back.
  std::shared_ptr<BodyBudget> budget = std::move(budget_);
  if (budget && bytes_ > 0) budget->give_back(bytes_);
  bytes_ = 0;
}

std::shared_ptr<BodyBudget> BodyBudget::create(std::uint64_t capacity) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(capacity));
}

std::uint64_t BodyBudget::in_use() const {
  ScopedLock lock(mutex_);
  return in_use_;
}

bool BodyBudget::try_take(std::uint64_t extra, bool growing) {
  ScopedLock lock(mutex_);
  return take_locked(extra, growing);
}

bool BodyBudget::take_locked(std::uint64_t extra, bool growing) {
  // A starting body waits behind any queued body; a growing body waits only behind queued growing
  // bodies, so it passes starting ones.
  const bool queue_ahead = !growing_.empty() || (!growing && !starting_.empty());
  // Comparing against capacity minus in_use keeps the sum from overflowing. This works because
  // in_use never exceeds capacity.
  if (queue_ahead || extra > capacity_ - in_use_) return false;
  in_use_ += extra;
  return true;
}

void BodyBudget::give_back(std::uint64_t bytes) noexcept {
  {
    ScopedLock lock(mutex_);
    in_use_ -= std::min(bytes, in_use_);
  }
  grant_waiters();
}

void BodyBudget::grant_waiters() noexcept {
  std::vector<std::shared_ptr<WakeSignal>> woken;
  {
    ScopedLock lock(mutex_);
    for (;;) {
      // Growing waiters are served first, and starting waiters only once no growing waiter is
      // queued.
      runtime::detail::WaitList& queue = growing_.empty() ? starting_ : growing_;
      auto* head = static_cast<Waiter*>(queue.front());
      // The head that does not fit holds back everyone behind it, so that no later and smaller
      // body overtakes it for ever.
      if (head == nullptr || head->extra > capacity_ - in_use_) break;
      queue.pop_front();
      in_use_ += head->extra;
      head->granted = true;
      woken.push_back(head->signal);
    }
  }
  // Waiters are woken outside the mutex, after every grant in this pass is counted.
  runtime::detail::notify_all(woken);
}

void BodyBudget::bind(BodyReservation& reservation) {
  if (reservation.budget_.get() == this) return;
  reservation.release();
  reservation.budget_ = shared_from_this();
}

bool BodyBudget::try_reserve(BodyReservation& reservation, std::uint64_t total) {
  bind(reservation);
  // A total at or below what is held succeeds and keeps the larger holding; nothing is given back.
  if (total <= reservation.bytes_) return true;
  // Only the difference is taken: holding 4096 and asking for 10000 takes 5904, as a growing body.
  if (total > capacity_ || !try_take(total - reservation.bytes_, reservation.bytes_ > 0)) {
    return false;
  }
  reservation.bytes_ = total;
  return true;
}

asio::awaitable<bool> BodyBudget::reserve(BodyReservation& reservation, std::uint64_t total) {
  if (try_reserve(reservation, total)) co_return true;
  // A total above capacity could never be granted, so it is refused rather than queued.
  if (total > capacity_) co_return false;
  Waiter node;
  node.extra = total - reservation.bytes_;
  node.growing = reservation.bytes_ > 0;
  node.signal = std::make_shared<WakeSignal>(co_await asio::this_coro::executor);
  {
    // Room given back since the first try would otherwise wake nobody.
    ScopedLock lock(mutex_);
    if (take_locked(node.extra, node.growing)) {
      reservation.bytes_ = total;
      co_return true;
    }
    (node.growing ? growing_ : starting_).push_back(&node);
  }

  // Settles a waiter that leaves without its room (cancelled, or its coroutine destroyed):
  // unlinked when still queued, its room given back when it was granted meanwhile.
  struct Settle {
    BodyBudget* budget;
    Waiter* node;
    bool taken = false;
    ~Settle() {
      if (taken) return;
      bool granted = false;
      {
        ScopedLock lock(budget->mutex_);
        (node->growing ? budget->growing_ : budget->starting_).remove(node);
        granted = node->granted;
      }
      // Leaving the head of a queue may let those behind it through.
      if (granted) {
        budget->give_back(node->extra);
      } else {
        budget->grant_waiters();
      }
    }
  } settle{this, &node};

  // granted is rechecked under the lock, so a wake without a grant simply waits again.
  for (;;) {
    co_await node.signal->wait();
    ScopedLock lock(mutex_);
    if (node.granted) {
      settle.taken = true;
      break;
    }
  }
  reservation.bytes_ = total;
  co_return true;
}

namespace {

// The first line of a small file as a number, or nothing ("max", missing, unreadable).
std::optional<std::uint64_t> file_number(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply to keep value*10+digit within 64 bits. A longer number
    // reads as nothing.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  // Caps at the largest value instead of wrapping, so a huge page count cannot yield a small size.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

}  // namespace

std::uint64_t machine_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  std::uint64_t memory = 0;
  if (pages > 0 && page_size > 0) {
    memory = saturating_multiply(static_cast<std::uint64_t>(pages),
                                 static_cast<std::uint64_t>(page_size));
  }
  // cgroup v2, then v1 (whose "no limit" is a huge number, which the minimum disregards).
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    // The first readable, positive limit lowers the physical figure, or stands alone when no
    // physical figure was read.
    if (std::optional<std::uint64_t> limit = file_number(path); limit && *limit > 0) {
      memory = memory == 0 ? *limit : std::min(memory, *limit);
      break;
    }
  }
  return memory;
}

std::uint64_t default_body_buffer_bytes(std::uint64_t max_world_bytes,
                                        std::uint64_t machine_memory) {
  // With 64 GiB of memory and 1 GiB bodies, this gives max(4 GiB, 2 GiB) = 4 GiB.
  return std::max(machine_memory / 16, saturating_multiply(max_world_bytes, 2));
}

std::uint64_t body_buffer_bytes(std::uint64_t configured, std::uint64_t max_world_bytes,
                                std::uint64_t machine_memory) {
  if (configured == 0) return default_body_buffer_bytes(max_world_bytes, machine_memory);
  // A configured 100 MiB with 256 MiB bodies becomes 256 MiB.
  return std::max(configured, max_world_bytes);
}

}  // namespace quarnel_core::server
