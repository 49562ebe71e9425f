// Throw helpers shared by the file readers and writers: operating-system failures keep the
// system's own text, format failures carry a fixed message.
#pragma once

#include <cstdint>
#include <string>

#include "kesu/cch/files.h"

namespace kesu::cch::internal {

// "{strerror text} (os error {errno})".
std::string os_error_text(int error);

// Lower-case hexadecimal with a 0x prefix ("0x0" for zero).
std::string hex_text(std::uint64_t value);

[[noreturn]] void throw_os_error(int error);
[[noreturn]] void throw_invalid_data(const std::string& message);

inline void require_data(bool condition, const char* message) {
  if (!condition) [[unlikely]] {
    throw_invalid_data(message);
  }
}

}  // namespace kesu::cch::internal
