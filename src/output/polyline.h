// The line record that route output hands back to the host, the great-circle distance that
// measures it, and the two free functions built on them: stable key suffixes and the lines
// drawn through a trip's stops. Distances follow one fixed formula, operation by operation,
// because the lengths are published and must come out the same on every machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/call_error.h"

namespace kesu::output {

// A line as the host receives it: longitude, latitude, longitude, latitude ... and its length
// in metres when one was computed.
struct PolylineResult {
  std::vector<double> coordinates;
  std::optional<double> distanceM;
};

inline double degrees_to_radians(double degrees) { return degrees * 3.141592653589793 / 180.0; }

// Haversine on a sphere of diameter 12742.0176 km, measured from one fixed point. Searches
// that measure many points from one query keep the query's terms; every distance is still the
// same operations on the same values as `great_circle_km`, so the two never differ in a bit.
class GreatCircleFrom {
 public:
  GreatCircleFrom(double lon, double lat)
      : lambda_(degrees_to_radians(lon)), phi_(degrees_to_radians(lat)), cosPhi_(std::cos(phi_)) {}

  double km_to(double lon, double lat) const {
    const double phi = degrees_to_radians(lat);
    const double halfDeltaPhi = std::sin((phi - phi_) / 2);
    const double halfDeltaLambda = std::sin((degrees_to_radians(lon) - lambda_) / 2);
    // Rounding can lift a just above 1 for nearly antipodal points; √(1 - a) would then be NaN.
    const double a = std::min(halfDeltaPhi * halfDeltaPhi + cosPhi_ * std::cos(phi) * (halfDeltaLambda * halfDeltaLambda), 1.0);
    return 12742.0176 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
  }

 private:
  double lambda_;
  double phi_;
  double cosPhi_;
};

// Great-circle distance in kilometres from (lon1, lat1) to (lon2, lat2), in degrees.
inline double great_circle_km(double lon1, double lat1, double lon2, double lat2) {
  return GreatCircleFrom(lon1, lat1).km_to(lon2, lat2);
}

// FNV-1a 64 over the code points of UTF-16 text (a lone surrogate counts as itself), written
// as 13 base-36 digits: the same text gives the same suffix in every process.
std::string stable_key_suffix(std::span<const char16_t> units);

// The line through stop coordinates (longitude, latitude pairs) with consecutive repeats
// left out; its length is absent when a number on it is not finite.
Result<PolylineResult> stop_sequence_line(std::span<const double> values);

}  // namespace kesu::output
