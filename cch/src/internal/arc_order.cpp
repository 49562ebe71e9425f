// Arc ordering shared by the structure build and the dissection order.
#include "internal/arc_order.h"

#include <algorithm>
#include <numeric>

#include "kesu/cch/error.h"

namespace kesu::cch::internal {
namespace {

// Below this many arcs a comparison sort is used. From here on, two linear counting passes replace
// it.
constexpr std::size_t kCountingSortFrom = 512;

// One stable counting pass: scatters `in` into `out` by key[id].
void counting_pass(std::uint32_t key_range, std::span<const std::uint32_t> key,
                   const std::vector<std::uint32_t>& in, std::vector<std::uint32_t>& out,
                   std::vector<std::uint64_t>& slot) {
  // slot[k + 1] first counts key k. After the prefix sum, slot[k] is the number of ids with a
  // smaller key, which is where bucket k starts. For example, keys [1, 0, 1] give counts [0, 1, 2]
  // and starts [0, 1, 3].
  slot.assign(static_cast<std::size_t>(key_range) + 1, 0);
  for (std::uint32_t id : in) {
    const std::uint32_t k = key[id];
    require(k < key_range, "arc key out of range");
    ++slot[static_cast<std::size_t>(k) + 1];
  }
  for (std::size_t k = 1; k < slot.size(); ++k) {
    slot[k] += slot[k - 1];
  }
  // Walking `in` in order keeps equal keys in their incoming order, so each pass is stable.
  for (std::uint32_t id : in) {
    out[slot[key[id]]++] = id;
  }
}

}  // namespace

std::vector<std::uint32_t> sort_arcs(std::uint32_t key_range, std::span<const std::uint32_t> first,
                                     std::span<const std::uint32_t> second) {
  require(first.size() == second.size(), "arc key lists must have equal length");
  require(first.size() <= 0xFFFFFFFFull, "arc count fits u32");
  const std::size_t m = first.size();
  std::vector<std::uint32_t> ids(m);
  std::iota(ids.begin(), ids.end(), 0u);
  if (m < kCountingSortFrom) {
    std::uint32_t largest = 0;
    for (std::size_t a = 0; a < m; ++a) {
      largest = std::max({largest, first[a], second[a]});
    }
    // Twenty bits per key plus 24 bits for an id below 512 fit in 64 bits without overlap, so
    // sorting the words orders by (first, second, id).
    if (largest < (1U << 20)) {
      // (first, second, id) packed into one word sorts without a merge buffer.
      std::vector<std::uint64_t> packed(m);
      for (std::size_t a = 0; a < m; ++a) {
        packed[a] = std::uint64_t{first[a]} << 44 | std::uint64_t{second[a]} << 24 | a;
      }
      std::sort(packed.begin(), packed.end());
      for (std::size_t i = 0; i < m; ++i) {
        ids[i] = static_cast<std::uint32_t>(packed[i] & 0xFFFFFFU);
      }
      return ids;
    }
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
      return first[a] != first[b] ? first[a] < first[b] : second[a] < second[b];
    });
    return ids;
  }
  std::vector<std::uint32_t> tmp(m);
  std::vector<std::uint64_t> slot;
  // Sorting by the second key first, then stably by the first key, keeps the second-key order
  // among equal firsts. Since ids start ascending, ties end ordered by id.
  counting_pass(key_range, second, ids, tmp, slot);
  counting_pass(key_range, first, tmp, ids, slot);
  return ids;
}

std::vector<std::uint32_t> tails_of(std::span<const std::uint32_t> first_out) {
  std::vector<std::uint32_t> tail(first_out.empty() ? 0 : first_out.back());
  for (std::size_t x = 0; x + 1 < first_out.size(); ++x) {
    // Each arc in [first_out[x], first_out[x + 1]) gets tail x. With an empty offset list the
    // result stays empty.
    std::fill(tail.begin() + first_out[x], tail.begin() + first_out[x + 1], static_cast<std::uint32_t>(x));
  }
  return tail;
}

}  // namespace kesu::cch::internal
