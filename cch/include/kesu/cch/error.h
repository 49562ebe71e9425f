// The one failure type of the contraction-hierarchy library. A violated precondition
// (a malformed structure, a count past 32 bits, an index out of range) or a failed
// allocation stops the operation with a CchError carrying a fixed text; nothing in the
// library aborts the process, and no partial result is ever returned.
#pragma once

#include <stdexcept>
#include <string>

namespace kesu::cch {

class CchError : public std::runtime_error {
 public:
  explicit CchError(const std::string& message) : std::runtime_error(message) {}
  explicit CchError(const char* message) : std::runtime_error(message) {}
};

[[noreturn]] void fail(const char* message);
[[noreturn]] void fail(const std::string& message);

inline void require(bool condition, const char* message) {
  if (!condition) [[unlikely]] {
    fail(message);
  }
}

// Runs body and turns allocation failures (including sizes that overflow) into a CchError,
// so that every public entry point reports one error type.
template <class F>
decltype(auto) guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    fail("contraction hierarchy: allocation failed");
  } catch (const std::length_error&) {
    fail("contraction hierarchy: allocation size overflows");
  }
}

}  // namespace kesu::cch
