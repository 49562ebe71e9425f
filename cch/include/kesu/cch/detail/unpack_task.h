// One pending step of a shortcut expansion (kept on an explicit stack, never recursion).
#pragma once

#include <cstdint>

namespace kesu::cch::detail {

struct UnpackTask {
  std::uint32_t lower;
  std::uint32_t upper;
  std::uint32_t arc;
  bool forward;  // lower to upper; otherwise upper to lower
};

}  // namespace kesu::cch::detail
