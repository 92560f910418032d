// Error values: operations report failure with a message; the caller decides what to do.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane::common {

struct Error {
  std::string message;
};

// Success is an empty optional.
using Status = std::optional<Error>;

inline Status fail(std::string message) { return Error{std::move(message)}; }

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corvane::common
