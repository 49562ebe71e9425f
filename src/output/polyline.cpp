// Stable key suffixes and stop sequence lines.
#include "output/polyline.h"

namespace kesu::output {

std::string stable_key_suffix(std::span<const char16_t> units) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = units[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair into one code point, so D83D DE00 gives 0x1F600; a lone surrogate
      // is hashed as itself.
      code = (code - 0xD800) * 0x400 + (units[i + 1] - 0xDC00) + 0x10000;
      ++i;
    }
    hash ^= code;
    hash *= 0x100000001b3ull;
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(13, '0');
  // Writes base-36 digits from the least significant end; 13 digits always cover 64 bits.
  for (std::size_t at = 13; at-- > 0;) {
    suffix[at] = kDigits[hash % 36];
    hash /= 36;
  }
  return suffix;
}

Result<PolylineResult> stop_sequence_line(std::span<const double> values) {
  if (values.size() % 2 != 0) {
    return CallError::generic("Stop coordinates must be longitude/latitude pairs.");
  }
  PolylineResult line;
  auto& out = line.coordinates;
  out.reserve(values.size());
  bool finite = true;
  for (std::size_t i = 0; i < values.size(); i += 2) {
    const double lon = values[i];
    const double lat = values[i + 1];
    const std::size_t n = out.size();
    // Compares with the last kept point, so a run of repeats collapses to one; NaN never compares
    // equal, so it is never dropped.
    if (n >= 2 && lon == out[n - 2] && lat == out[n - 1]) continue;
    out.push_back(lon);
    out.push_back(lat);
    finite = finite && std::isfinite(lon) && std::isfinite(lat);
  }
  // A line whose stops are all the same point gets that point twice, so it still has two points
  // and length 0.
  if (values.size() >= 4 && out.size() == 2) {
    out.push_back(out[0]);
    out.push_back(out[1]);
  }
  if (finite) {
    // With no segment (zero or one stop) the length stays -0.0.
    double sumKm = -0.0;
    for (std::size_t i = 2; i < out.size(); i += 2) {
      sumKm += great_circle_km(out[i - 2], out[i - 1], out[i], out[i + 1]);
    }
    line.distanceM = 1000 * sumKm;
  }
  return line;
}

}  // namespace kesu::output
