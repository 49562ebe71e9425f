// Target bucket construction: each target searches upward along its elimination path (every
// upward arc leads to an ancestor, so walking the path in order settles each node before it
// is expanded), once to count the entries per node and once to write them into their slots.
#include "street_search/street_cch_buckets.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>

#include "kesu/cch/paged.h"
#include "kesu/cch/pool.h"
#include "street_search/street_cch_units.h"

namespace kesu::street_search {
namespace {

// Runs the upward search of one target within `bound`, calling visit(node, distance) at every
// node it reaches; `dist` reads 0x7fffffff everywhere before and after.
template <class Visit>
void search_up_from(const cch::CchView& view, std::span<const std::uint32_t> weights, std::uint32_t target,
                    std::uint32_t bound, cch::PagedArray& dist, std::vector<std::uint32_t>& touched, Visit visit) {
  const auto parent = view.elimination_tree_parent;
  const auto first_out = view.up_first_out, head = view.up_head;
  const std::uint32_t start = view.rank[target];
  // The search starts at the target's CCH node, found through `rank`, with distance 0; this slot
  // is recorded so that the reset below also covers it.
  dist.slot_unchecked(start) = 0;
  touched.push_back(start);
  for (std::uint32_t node = start; node != cch::kInvalidId; node = parent[node]) {
    const std::uint32_t d = dist.get_unchecked(node);
    // Path nodes that no relaxation reached keep the unreached value and are passed over, but the
    // walk still goes on to their parents, which other nodes may have reached.
    if (d > bound || d == kStreetUnreachedUnits) continue;
    visit(node, d);
    for (std::uint32_t arc = first_out[node]; arc < first_out[node + 1]; ++arc) {
      const std::uint32_t candidate = saturating_units_sum(d, weights[arc]);
      std::uint32_t& above = dist.slot_unchecked(head[arc]);
      // An ancestor's label is lowered only when the new distance stays within `bound` and is
      // strictly smaller, so a node never gets a label beyond the bound.
      if (candidate <= bound && candidate < above) {
        // A node is recorded only on its first label, so `touched` lists each node at most once.
        if (above == kStreetUnreachedUnits) touched.push_back(head[arc]);
        above = candidate;
      }
    }
  }
  // Every slot raised from the unreached value was recorded in `touched`, so resetting just those
  // restores the all-unreached state the next target's search starts from, at a cost proportional
  // to the search rather than to `node_count`.
  for (const std::uint32_t node : touched) dist.slot_unchecked(node) = kStreetUnreachedUnits;
  touched.clear();
}

}  // namespace

CallError target_bucket_index_error() { return CallError::generic("Street CCH target bucket index exceeds u32."); }

Result<StreetCchTargetBuckets> build_street_cch_target_buckets(const cch::CchView& view,
                                                               std::span<const std::uint32_t> weights,
                                                               std::span<const std::uint32_t> targets,
                                                               std::uint32_t bound) {
  const std::uint32_t node_count = view.node_count();
  cch::PagedArray dist(node_count, kStreetUnreachedUnits);
  // In the first pass this counts the entries per node. After the prefix sums below, each node's
  // slot holds the offset where its next entry is written.
  cch::PagedArray count(node_count, 0);  // entries per node; then each node's write cursor
  std::vector<std::uint32_t> touched, reached;

  for (const std::uint32_t target : targets) {
    search_up_from(view, weights, target, bound, dist, touched, [&](std::uint32_t node, std::uint32_t) {
      std::uint32_t& entries = count.slot_unchecked(node);
      // `reached` collects each node with at least one entry, exactly once, when its count first
      // leaves zero.
      if (entries == 0) reached.push_back(node);
      ++entries;
    });
  }
  // After sorting, position r in `reached` is the number of bucketed nodes with a smaller id. This
  // is the rank that `street_cch_bucket` recomputes from the bitmap.
  std::sort(reached.begin(), reached.end());

  // Layout: words[0] is the node count, then three words per 64-node block, then reached.size()+1
  // offsets. For example, 100 nodes give 2 blocks, so the offsets start at word 7.
  const std::uint64_t blocks = (std::uint64_t{node_count} + 63) / 64;
  const std::uint64_t offsets_at = 1 + 3 * blocks;
  StreetCchTargetBuckets buckets;
  buckets.bound = bound;
  std::vector<std::uint32_t>& words = buckets.owned_words;
  words.assign(offsets_at + reached.size() + 1, 0);
  words[0] = node_count;
  // Sets the node's bit in the low or high mask word of its block. For example, node 70 lies in
  // block 1 with bit 6, so it sets bit 6 of words[5].
  for (const std::uint32_t node : reached) words[2 + 3 * std::uint64_t{node >> 6} + ((node & 63) >> 5)] |= 1u << (node & 31);
  std::uint32_t set_before = 0;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    // Each block's first word holds the count of set bits in all earlier blocks.
    words[1 + 3 * block] = set_before;
    set_before += std::popcount(words[2 + 3 * block]) + std::popcount(words[3 + 3 * block]);
  }
  std::uint64_t total = 0;
  // This turns the counts into running offsets, with words[offsets_at] left at 0. For example,
  // counts 2 and 3 give cursors 0 and 2 and offsets 0, 2, 5.
  for (std::size_t r = 0; r < reached.size(); ++r) {
    std::uint32_t& cursor = count.slot_unchecked(reached[r]);
    const std::uint32_t entries = cursor;
    cursor = static_cast<std::uint32_t>(total);
    total += entries;
    // `total` is 64-bit, so an overflow past 32 bits is caught here before it is stored.
    if (total > 0xFFFFFFFFu) return target_bucket_index_error();
    words[offsets_at + r + 1] = static_cast<std::uint32_t>(total);
  }

  std::vector<BucketEntry>& entries = buckets.owned_entries;
  entries.resize(total);
  // The second pass repeats the same deterministic searches, so each node receives exactly the
  // number of entries counted for it. The ordinal is the list position, so a target listed twice
  // yields two entries.
  for (std::size_t ordinal = 0; ordinal < targets.size(); ++ordinal) {
    search_up_from(view, weights, targets[ordinal], bound, dist, touched, [&](std::uint32_t node, std::uint32_t d) {
      entries[count.slot_unchecked(node)++] = {static_cast<std::uint32_t>(ordinal), d};
    });
  }
  for (std::size_t r = 0; r < reached.size(); ++r) {
    std::sort(entries.begin() + words[offsets_at + r], entries.begin() + words[offsets_at + r + 1],
              [](const BucketEntry& a, const BucketEntry& b) {
                return a.distance != b.distance ? a.distance < b.distance : a.target < b.target;
              });
  }
  return buckets;
}

std::span<const BucketEntry> street_cch_bucket(const StreetCchTargetBuckets& buckets, std::uint32_t cch_node) {
  const std::span<const std::uint32_t> words = buckets.words();
  if (words.empty()) return {};
  // The block count comes from the stored node count rather than from a view. Because the words
  // may come from a mapped file, every index is checked before it is read.
  const std::uint64_t blocks = (std::uint64_t{words[0]} + 63) >> 6;
  const std::uint64_t block = cch_node >> 6;
  if (block >= blocks || 3 + 3 * block >= words.size()) return {};
  const std::uint64_t mask = words[2 + 3 * block] | std::uint64_t{words[3 + 3 * block]} << 32;
  const std::uint32_t bit = cch_node & 63;
  if ((mask >> bit & 1) == 0) return {};
  // The bucket's rank is the block's prefix count plus the set bits below this bit. For example,
  // with prefix 10, bits 1, 3 and 5 set, and bit 5 queried, r is 12.
  const std::uint64_t r = words[1 + 3 * block] + std::uint64_t(std::popcount(mask & ((std::uint64_t{1} << bit) - 1)));
  const std::uint64_t at = 1 + 3 * blocks + r;
  if (at + 1 >= words.size()) return {};
  const std::span<const BucketEntry> entries = buckets.entries();
  const std::uint32_t begin = words[at], end = words[at + 1];
  // Offsets that decrease or run past the entries are treated as no bucket.
  if (begin > end || end > entries.size()) return {};
  return entries.subspan(begin, end - begin);
}

Result<void> build_profile_target_buckets(const AccessProfile& profile, StreetCch& street_cch) {
  const auto start = std::chrono::steady_clock::now();
  const cch::CchView view = street_cch.structure->view();
  const cch::CchMetricView metric = street_cch.metric->view();
  const std::span<const std::uint32_t> targets = profile.street_target_nodes;
  std::optional<Result<StreetCchTargetBuckets>> origin, destination;
  // The two builds run concurrently, and each allocates its own search arrays. Origin buckets use
  // the backward weights and destination buckets the forward weights.
  cch::parallel_invoke(
      [&] { origin.emplace(build_street_cch_target_buckets(view, metric.backward, targets, kProfileBucketBoundUnits)); },
      [&] {
        destination.emplace(build_street_cch_target_buckets(view, metric.forward, targets, kProfileBucketBoundUnits));
      });
  // If the destination build fails after the origin buckets were stored, the new origin buckets
  // remain alongside the previous destination buckets, and the build time is not updated.
  if (!origin->ok()) return std::move(*origin).error();
  street_cch.origin_buckets = std::move(*origin).value();
  if (!destination->ok()) return std::move(*destination).error();
  street_cch.destination_buckets = std::move(*destination).value();
  street_cch.bucket_build_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return {};
}

}  // namespace kesu::street_search
