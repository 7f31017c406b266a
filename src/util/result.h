#pragma once
// Errors travel between modules as values: a Result holds either the value or
// the error that explains why there is none. Most of the program's errors are
// the user-facing message alone (Error); a module whose errors carry more,
// such as a kind, names its own error type as the second argument.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velquin {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

namespace detail {

// A plain Error is read as its message; any other error type as itself.
template <class E>
const auto& error_view(const E& error) {
  if constexpr (std::is_same_v<E, Error>) {
    return error.message;
  } else {
    return error;
  }
}

}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const auto& error() const& { return detail::error_view(std::get<1>(state_)); }
  // Hands a typed error on to a result of another value type.
  E&& error() &&
    requires(!std::is_same_v<E, Error>)
  {
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const auto& error() const& { return detail::error_view(error_); }
  E&& error() &&
    requires(!std::is_same_v<E, Error>)
  {
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

inline Result<void> ok_result() { return {}; }

}  // namespace velquin
