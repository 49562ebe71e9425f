// Street CCH distances: unsigned 32-bit counts of 1/10000 metre. Metres become units by
// rounding half away from zero and clamping to 0 .. 2147483646; 0x7fffffff is never a
// distance but the mark of an unreached node or target, and every sum saturates at it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "street_search/street_cch.h"

namespace kesu::street_search {

inline constexpr std::uint32_t kStreetUnreachedUnits = 0x7fffffff;
inline constexpr std::uint32_t kMaxStreetDistanceUnits = 2147483646;
inline constexpr double kMaxStreetDistanceMeters = 214748.3646;

inline std::uint32_t street_distance_units(double meters) {
  const double scaled = std::round(meters * kStreetDistanceUnitsPerMeter);
  if (!(scaled > 0)) return 0;  // negatives, -0 and NaN
  if (scaled >= kMaxStreetDistanceUnits) return kMaxStreetDistanceUnits;
  return static_cast<std::uint32_t>(scaled);
}

inline double street_distance_meters(std::uint32_t units) { return units / kStreetDistanceUnitsPerMeter; }

// a + b, 0xFFFFFFFF when the sum does not fit 32 bits.
inline std::uint32_t saturating_units_sum(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  return sum < a ? 0xFFFFFFFFu : sum;
}

// a + b, never beyond the unreached mark.
inline std::uint32_t capped_units_sum(std::uint32_t a, std::uint32_t b) {
  return std::min(saturating_units_sum(a, b), kStreetUnreachedUnits);
}

}  // namespace kesu::street_search
