// Result<T, E>: the value of an operation or the error it failed with.
//
// Errors are values in this code base; nothing expected is thrown. A Result never holds "ok" as
// an error. Construct a failure with `Err{e}` (or `make_err(e)`), a success from the value itself.
// Result<void, E> carries no value.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarnel_core {

template <class E>
struct Err {
  E value;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // clang-format 14 would join the requires clause onto the constructor line.
  // clang-format off
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U> e) : v_(std::in_place_index<1>, std::move(e.value)) {}  // NOLINT: implicit
  // clang-format on

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return assert(has_value()), std::get<0>(v_); }
  const T& value() const& { return assert(has_value()), std::get<0>(v_); }
  T&& value() && { return assert(has_value()), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return assert(!has_value()), std::get<1>(v_); }
  const E& error() const& { return assert(!has_value()), std::get<1>(v_); }
  E&& error() && { return assert(!has_value()), std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  // clang-format 14 would join the requires clause onto the constructor line.
  // clang-format off
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U> e) : e_(std::in_place, std::move(e.value)) {}  // NOLINT: implicit by design
  // clang-format on

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  E& error() & { return assert(!has_value()), *e_; }
  const E& error() const& { return assert(!has_value()), *e_; }
  E&& error() && { return assert(!has_value()), std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace quarnel_core
