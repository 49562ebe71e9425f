#include "common/call_error.h"

namespace kesu {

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
  return "Unknown";
}

}  // namespace kesu
