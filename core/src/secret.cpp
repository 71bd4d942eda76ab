/*
 * Implements the wipe-then-free release of secret bytes, with an optional test observer between
 * zeroing and freeing. SecretBuffer's destructor and move assignment go through reset, which hands
 * the pointer and full capacity to wipe_secret.
 */
#include "secret.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

namespace quarnel_core {
namespace {
// Atomic so a test can install or clear the hook while wipes run on other threads; null means no
// observer.
std::atomic<WipeObserver> g_wipe_observer{nullptr};
}  // namespace

void set_wipe_observer(WipeObserver observer) noexcept { g_wipe_observer.store(observer); }

void wipe_secret(std::uint8_t* data, std::size_t capacity) noexcept {
  if (data != nullptr && capacity > 0) OPENSSL_cleanse(data, capacity);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The observer runs only for a real allocation, after zeroing and before the free, so it sees
  // zeroed memory.
  if (WipeObserver observer = g_wipe_observer.load(); observer != nullptr && data != nullptr) {
    observer(data, capacity);
  }
  delete[] data;
}

SecretBuffer::SecretBuffer(std::string_view bytes) : size_(bytes.size()), capacity_(bytes.size()) {
  if (capacity_ > 0) {
    data_ = new std::uint8_t[capacity_];
    std::memcpy(data_, bytes.data(), bytes.size());
  }
}

SecretBuffer::~SecretBuffer() { reset(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// Without the self check, reset would wipe this buffer's own bytes before they are taken back.
SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBuffer::reset() {
  // The whole capacity is wiped, not just size, and the members are cleared before the wipe runs.
  wipe_secret(std::exchange(data_, nullptr), std::exchange(capacity_, 0));
  size_ = 0;
}

std::string SecretKeyError::to_string() const {
  switch (kind) {
    case Kind::Blank:
      return "secret key must not be empty or all whitespace";
    case Kind::TooShort:
      return "HMAC key must be at least " + std::to_string(min) + " bytes; got " +
             std::to_string(got);
  }
  // Reached only when kind holds a value outside the enum.
  return "secret key error";
}

}  // namespace quarnel_core
