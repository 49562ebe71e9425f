/*
 * Builds error messages from templates and gives each Status a printable name.
 */
#include "common/call_error.h"

namespace kesu {

// Each value replaces the next "{}" after the previous one. Values beyond the placeholders are
// dropped, and unmatched "{}" stay literal. For example, "a {} b {}" with {"x"} gives "a x b {}",
// and "a {}" with {"x", "y"} gives "a x".
std::string fill_message(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  std::size_t at = 0;
  for (const std::string_view value : values) {
    const std::size_t open = pattern.find("{}", at);
    if (open == std::string_view::npos) break;
    text.append(pattern.substr(at, open - at)).append(value);
    at = open + 2;
  }
  return text.append(pattern.substr(at));
}

const char* status_name(Status status) {
  switch (status) {
    case Status::Ok: return "Ok";
    case Status::InvalidArg: return "InvalidArg";
    case Status::ObjectExpected: return "ObjectExpected";
    case Status::StringExpected: return "StringExpected";
    case Status::NameExpected: return "NameExpected";
    case Status::FunctionExpected: return "FunctionExpected";
    case Status::NumberExpected: return "NumberExpected";
    case Status::BooleanExpected: return "BooleanExpected";
    case Status::ArrayExpected: return "ArrayExpected";
    case Status::GenericFailure: return "GenericFailure";
    case Status::PendingException: return "PendingException";
    case Status::Cancelled: return "Cancelled";
    case Status::EscapeCalledTwice: return "EscapeCalledTwice";
    case Status::HandleScopeMismatch: return "HandleScopeMismatch";
    case Status::CallbackScopeMismatch: return "CallbackScopeMismatch";
    case Status::QueueFull: return "QueueFull";
    case Status::Closing: return "Closing";
    case Status::BigintExpected: return "BigintExpected";
    case Status::DateExpected: return "DateExpected";
    case Status::ArrayBufferExpected: return "ArrayBufferExpected";
    case Status::DetachableArraybufferExpected: return "DetachableArraybufferExpected";
    case Status::WouldDeadlock: return "WouldDeadlock";
    case Status::NoExternalBuffersAllowed: return "NoExternalBuffersAllowed";
    case Status::Unknown: return "Unknown";
  }
  // A Status holding a number that is not a listed enumerator falls through the switch and is
  // named Unknown.
  return "Unknown";
}

}  // namespace kesu
