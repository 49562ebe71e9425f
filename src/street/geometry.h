// The street geometry every snap, projection and long-edge test shares: great-circle distances
// on a sphere of radius 6371008.8 m, a local plane of 110.574 km per degree of latitude and
// 111.32 km x cos(latitude) per degree of longitude, and the IEEE total order that candidate
// lists are sorted by. Each formula is written once here so that a node met on two roads
// gets bit-identical distances.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kesu::street {

inline constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
inline constexpr double kEarthRadiusM = 6371008.8;
inline constexpr double kEarthDiameterM = 12742017.6;
inline constexpr double kKmPerDegreeLatitude = 110.574;
inline constexpr double kKmPerDegreeLongitude = 111.32;

// Great-circle metres from (lat, lon) to (node_lat, node_lon); cos_lat is cos(lat in radians).
inline double haversine_m(double lat, double lon, double cos_lat, double node_lat, double node_lon) {
  const double half_dphi = (node_lat - lat) * kRadiansPerDegree / 2;
  const double half_dlambda = ((node_lon - lon) * kRadiansPerDegree) / 2;
  const double s_phi = std::sin(half_dphi);
  const double s_lambda = std::sin(half_dlambda);
  const double h = s_phi * s_phi + (cos_lat * std::cos(node_lat * kRadiansPerDegree)) * (s_lambda * s_lambda);
  return std::atan2(std::sqrt(h), std::sqrt(1 - h)) * kEarthDiameterM;
}

// The IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// floor(value) as a signed 32-bit number, saturating at the type's bounds; NaN gives 0.
inline std::int32_t floor_to_i32(double value) {
  const double f = std::floor(value);
  if (!(f == f)) return 0;
  if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

// floor(value) as a signed 64-bit number, saturating; NaN gives 0.
inline std::int64_t floor_to_i64(double value) {
  const double f = std::floor(value);
  if (!(f == f)) return 0;
  if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace kesu::street
