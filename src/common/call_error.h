// The failure value of every native operation: a Node-API status number and a fixed
// message. Subsystems return Result<T>; only the Node-API frame turns a CallError into
// a thrown JavaScript Error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kesu {

// Node-API status numbers (the napi_status enumeration); 1024 stands for any number of 23 or more.
enum class Status : std::uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// Maps a raw status number to the enumeration; 23 and above become Unknown.
constexpr Status status_from_number(std::uint32_t number) {
  return number >= 23 ? Status::Unknown : static_cast<Status>(number);
}

const char* status_name(Status status);

// Fills the "{}" placeholders of a message template left to right, one value each. A filled
// value is never searched again, so a name from a file that itself holds "{}" stays as given.
std::string fill_message(std::string_view pattern, std::initializer_list<std::string_view> values);

struct CallError {
  Status status = Status::GenericFailure;
  std::string message;
  // The errno value of the system call that failed, where the failure is the system's (an open,
  // a mapping, a stat, memory), 0 otherwise. The frame gives it to JavaScript as the error's
  // `errno`, negative as Node's own errors give it, so that a caller tells a failure of the
  // process (no descriptor or memory left) from a fault of the file, whatever the message says.
  int os_error = 0;

  static CallError generic(std::string message) { return {Status::GenericFailure, std::move(message)}; }
  static CallError invalid_arg(std::string message) { return {Status::InvalidArg, std::move(message)}; }
  static CallError system(std::string message, int os_error) { return {Status::GenericFailure, std::move(message), os_error}; }
};

// `error` with `os_error`, the errno value of the system call behind it (CallError::os_error).
inline CallError with_os_error(CallError error, int os_error) {
  error.os_error = os_error;
  return error;
}

// A value or a CallError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(CallError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const CallError& error() const& { return std::get<1>(state_); }
  CallError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, CallError> state_;
};

struct Unit {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CallError error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const CallError& error() const& { return error_; }
  CallError&& error() && { return std::move(error_); }

 private:
  CallError error_;
  bool failed_ = false;
};

}  // namespace kesu
