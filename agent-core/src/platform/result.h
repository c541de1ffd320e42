#pragma once

#include <cstdlib>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error.h"

namespace zv {

namespace detail {
[[noreturn]] inline void bad_result_access(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}
}  // namespace detail

// A value or an Error. Accessing the wrong alternative is a bug and aborts.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // Asio's co_spawn needs a default value for results it never delivers; it is an error.
  Result() : v_(std::in_place_index<1>, Error("no result")) {}
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}      // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) detail::bad_result_access("Result::value() on an error");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) detail::bad_result_access("Result::value() on an error");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) detail::bad_result_access("Result::value() on an error");
    return std::get<0>(std::move(v_));
  }
  const Error& error() const& {
    if (ok()) detail::bad_result_access("Result::error() on a value");
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (ok()) detail::bad_result_access("Result::error() on a value");
    return std::get<1>(std::move(v_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    if (ok()) detail::bad_result_access("Result::error() on a value");
    return *error_;
  }
  Error&& error() && {
    if (ok()) detail::bad_result_access("Result::error() on a value");
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

}  // namespace zv
