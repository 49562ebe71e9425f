// Values the tests of many folders name: infinity, not a number, and the 32-bit id that names
// nothing. A test program is compiled as one unit, so a folder's files take these from here
// rather than each defining its own.
#pragma once

#include <cstdint>
#include <limits>

namespace kesu::test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;

}  // namespace kesu::test
