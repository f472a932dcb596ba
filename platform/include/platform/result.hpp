#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// The failure side of a Result: a one-line text meant for a log line or the user.
struct Error {
    std::string message;
    int os_code = 0;  // errno of the failed system call, 0 when the failure is not the OS's
};

// A value or an Error; the return type of operations that can fail across module boundaries.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    // From a temporary Result the value moves out, so no reference outlives the Result.
    T value() && { return std::get<T>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T operator*() && { return std::move(*this).value(); }

    const Error& error() const { return std::get<Error>(state_); }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool failed_ = false;
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}

}  // namespace platform
