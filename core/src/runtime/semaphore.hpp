// Semaphore: a shared count of permits taken without waiting.
//
// It owns an atomic count and nothing else: `try_acquire` takes a permit now or fails, and the
// returned permit gives it back when released, from any thread. There is deliberately no
// waiting acquire; callers that find no permit refuse their work instead of queueing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace quarnel_core::runtime {

class Semaphore;

// One permit; move-only, returned to its semaphore on destruction.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore> semaphore)
      : semaphore_(std::move(semaphore)) {}
  inline void release() noexcept;

  std::shared_ptr<Semaphore> semaphore_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // The largest count a semaphore holds; a larger request stops the process, so callers that
  // take the count from configuration check it against this first.
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  static std::shared_ptr<Semaphore> create(std::uint64_t permits) {
    if (permits > kMaxPermits) {
      std::fputs("quarnel-core: semaphore permits above the maximum\n", stderr);
      std::terminate();
    }
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::optional<SemaphorePermit> try_acquire() {
    std::uint64_t current = available_.load(std::memory_order_relaxed);
    do {
      if (current == 0) return std::nullopt;
    } while (!available_.compare_exchange_weak(current, current - 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    return SemaphorePermit(shared_from_this());
  }

  // A snapshot of the permits not taken.
  std::uint64_t available() const { return available_.load(std::memory_order_relaxed); }

 private:
  friend class SemaphorePermit;
  explicit Semaphore(std::uint64_t permits) : available_(permits) {}
  void give_back() noexcept { available_.fetch_add(1, std::memory_order_release); }

  std::atomic<std::uint64_t> available_;
};

inline void SemaphorePermit::release() noexcept {
  if (auto semaphore = std::move(semaphore_)) semaphore->give_back();
}

}  // namespace quarnel_core::runtime
