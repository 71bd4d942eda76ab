// The wait-on-address calls that the spinning primitives (SpinMutex, FlightSignal) sleep on once
// spinning did not pay off, and the pause a spinning thread makes between two looks.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnel_core::runtime::detail {

// Sleeps while `word` holds `expected`; may return early (a wake-up, a signal, a changed word).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected);
// Wakes up to `count` threads sleeping on `word`.
void futex_wake(std::atomic<std::uint32_t>& word, int count);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace quarnel_core::runtime::detail
