/*
 * Keeps one process-wide event sink behind a mutex, plus an atomic flag that lets emit_event
 * return before taking the lock when no sink is installed. set_event_sink changes the sink and the
 * flag together under that lock.
 */
#include "events.hpp"

#include <atomic>
#include <memory>

#include "runtime/mutex.hpp"

namespace quarnel_core {
namespace {
std::atomic<bool> g_enabled{false};
runtime::Mutex g_sink_mutex;
std::shared_ptr<const EventSink> g_sink GUARDED_BY(g_sink_mutex);
}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void set_event_sink(EventSink sink) {
  runtime::ScopedLock lock(g_sink_mutex);
  // The sink is held through a shared pointer, so the copy an emitter takes stays alive even after
  // another thread replaces the sink.
  g_sink = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  g_enabled.store(g_sink != nullptr, std::memory_order_release);
}

bool events_enabled() noexcept { return g_enabled.load(std::memory_order_acquire); }

void emit_event(const Event& event) {
  if (!events_enabled()) return;
  std::shared_ptr<const EventSink> sink;
  {
    runtime::ScopedLock lock(g_sink_mutex);
    sink = g_sink;
  }
  // Called outside the lock so that a sink may emit or replace the sink itself.
  if (sink) (*sink)(event);
}

}  // namespace quarnel_core
