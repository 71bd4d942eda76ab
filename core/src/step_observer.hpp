// How a surface follows the steps of an engine operation (a write or a delete) as it runs: the
// operation names each step it passes, with a detail for some, and the surface decides what to do
// with them (its request trace prints them as aux lines). The names and details are the engine's
// words; nothing here prints, stores or changes the operation's outcome.
#pragma once

#include <concepts>
#include <optional>
#include <string_view>

namespace quarnel_core {

// Follows nothing by default. A step may be reported from a blocking-pool thread.
class StepObserver {
 public:
  StepObserver() = default;
  virtual ~StepObserver() = default;
  StepObserver(const StepObserver&) = delete;
  StepObserver& operator=(const StepObserver&) = delete;

  // Whether steps are wanted; an operation builds no detail text when they are not.
  virtual bool following() const { return false; }
  virtual void step(std::string_view /*name*/, std::optional<std::string_view> /*detail*/) {}
};

// Reports step `name`, without a detail, when the observer follows.
inline void report_step(StepObserver& observer, std::string_view name) {
  if (observer.following()) observer.step(name, std::nullopt);
}

// The same with a detail, built only when the observer follows.
template <class MakeDetail>
requires std::invocable<MakeDetail&>
void report_step(StepObserver& observer, std::string_view name, MakeDetail&& make_detail) {
  if (observer.following()) observer.step(name, std::string_view(make_detail()));
}

}  // namespace quarnel_core
