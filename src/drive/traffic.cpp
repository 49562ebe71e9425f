// Traffic snapshots: per-edge times that may only slow an edge down or close it, applied as a
// second time metric of the hierarchy. The kernel keeps one traffic metric, named by its
// trimmed key; a query with the same key reuses it without customizing. A new key builds the
// weights in a scratch array, customizes, and commits weights, key and count together only
// once the customization succeeded.
#include <algorithm>
#include <string_view>
#include <utility>

#include "drive/drive_kernel.h"

namespace kesu::drive {
namespace {

constexpr std::size_t kMaximumKeyBytes = 256;

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) {
    return {0xFFFD, 1};  // not reached with text from the host, which is valid UTF-8
  }
  char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return {c, length};
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool consistent_traffic(const DriveTrafficInput& in, std::string_view key, std::size_t edge_count) {
  const std::size_t entries = in.edgeIndices.size();
  if (key.empty() || key.size() > kMaximumKeyBytes || entries == 0 || entries != in.edgeTimeUnits.size() ||
      entries > edge_count) {
    return false;
  }
  for (std::uint32_t e : in.edgeIndices) {
    if (e >= edge_count) return false;
  }
  for (std::uint32_t t : in.edgeTimeUnits) {
    if (t < 1 || t > kClosedUnits) return false;
  }
  return true;
}

}  // namespace

Result<TrafficOutcome> apply_drive_traffic(DriveKernel& kernel, const std::optional<DriveTrafficInput>& traffic) {
  DriveCch& cch = *kernel.cch;
  DriveTrafficState& state = kernel.traffic;
  if (!traffic) {
    cch.set_traffic_active(false);  // the metric and its key stay for a later query
    return TrafficOutcome{};
  }
  const std::string_view key = trim_white_space(traffic->snapshotKey);
  const std::size_t m = kernel.edge_count();
  if (!consistent_traffic(*traffic, key, m)) {
    return CallError::generic(kTrafficInconsistent);
  }
  // Reuse is decided by the key alone.
  if (state.snapshotKey && *state.snapshotKey == key) {
    cch.set_traffic_active(true);
    return TrafficOutcome{std::string(key), 0, state.updatedEdges, true, true};
  }

  const std::uint32_t* base = kernel.timeUnits.data();
  state.scratch.assign(base, base + m);
  std::uint32_t changed = 0;
  for (std::size_t i = 0; i < traffic->edgeIndices.size(); ++i) {
    const std::uint32_t e = traffic->edgeIndices[i];
    const std::uint32_t given = traffic->edgeTimeUnits[i];
    // Never faster than the base time, and never reopening an edge closed there.
    const std::uint32_t weight = given == kClosedUnits ? kClosedUnits : std::max(given, base[e]);
    if (weight != state.scratch[e]) {
      state.scratch[e] = weight;
      changed = saturating_increment(changed);
    }
  }
  if (changed == 0) {
    cch.set_traffic_active(false);
    state.snapshotKey.reset();
    state.updatedEdges = 0;
    return TrafficOutcome{};
  }

  const auto start = QueryClock::now();
  if (auto customized = cch.customize_traffic(state.scratch); !customized.ok()) {
    return std::move(customized).error();
  }
  const double ns = ns_since(start);
  std::swap(state.weights, state.scratch);
  state.snapshotKey = std::string(key);
  state.updatedEdges = changed;
  return TrafficOutcome{std::string(key), ns, changed, true, false};
}

}  // namespace kesu::drive
