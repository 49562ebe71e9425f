// Byte-level constants and little-endian helpers of the structure and metric files. The
// mapped arrays are used in place as 32-bit values, so the host must be little-endian.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kesu::cch::internal {

static_assert(std::endian::native == std::endian::little, "mapped files are read in place as little-endian values");

// "CRTS_HCC" and "RTEM_HCC" read as little-endian 64-bit values.
inline constexpr std::uint64_t kBundleMagic = 0x4343485f53545243ull;
inline constexpr std::uint64_t kMetricMagic = 0x4343485f4d455452ull;
inline constexpr std::uint32_t kBundleVersion = 2;
inline constexpr std::uint32_t kMetricVersion = 1;
inline constexpr std::uint64_t kBundleHeaderBytes = 40;
inline constexpr std::uint64_t kMetricHeaderBytes = 32;
inline constexpr std::uint64_t kMaxElementCount = (1ull << 62) - 1;
inline constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFull;

inline constexpr const char* kSectionNames[7] = {
    "rank", "elimination_tree_parent", "up_first_out", "up_head", "down_first_out", "down_head", "down_to_up"};

inline std::uint64_t load_u64(std::span<const std::byte> bytes, std::uint64_t offset) {
  std::uint64_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

inline std::uint32_t load_u32(std::span<const std::byte> bytes, std::uint64_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The values of a section that starts at `offset`; the caller has checked range and alignment.
inline std::span<const std::uint32_t> u32_section(std::span<const std::byte> bytes, std::uint64_t offset,
                                                  std::uint64_t count) {
  if (count == 0) {
    return {};
  }
  return {reinterpret_cast<const std::uint32_t*>(bytes.data() + offset), static_cast<std::size_t>(count)};
}

// a + b, or false when it overflows 64 bits.
inline bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}

// Offsets start at 0, never decrease, end at `total`, and every head is below `limit`.
inline bool csr_consistent(std::span<const std::uint32_t> first_out, std::span<const std::uint32_t> head,
                           std::uint64_t total, std::uint64_t limit) {
  if (first_out.empty() || first_out.front() != 0 || first_out.back() != total) {
    return false;
  }
  for (std::size_t i = 1; i < first_out.size(); ++i) {
    if (first_out[i] < first_out[i - 1]) {
      return false;
    }
  }
  return std::all_of(head.begin(), head.end(), [limit](std::uint32_t h) { return h < limit; });
}

}  // namespace kesu::cch::internal
