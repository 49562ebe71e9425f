// The street contraction hierarchy attached to a CoordinateKernel: the shared structure and
// metric mappings (one per file identity in the process), the two query workspaces, the
// per-role frontier scratch, the lazily built path unpacker and the access profile's role
// target buckets. A new kernel has none attached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/memory_estimate.h"
#include "kesu/cch/files.h"
#include "kesu/cch/paged.h"
#include "kesu/cch/path.h"

namespace kesu::street_search {

inline constexpr double kStreetDistanceUnitsPerMeter = 10000.0;

// What the last street CCH attach reported (streetCchLoadDiagnostics).
struct StreetCchLoadResult {
  std::uint32_t node_count = 0;
  std::uint32_t cch_arc_count = 0;
  double distance_units_per_meter = kStreetDistanceUnitsPerMeter;
  double workspace_bytes = 0;
  double load_ns = 0;
};

// The per-direction workspace of the street CCH queries.
struct StreetCchQueryWorkspace {
  cch::PagedArray labels;
  cch::PagedArray sources;
  cch::PagedArray upward_marks;
  cch::PagedArray downward_marks;
  std::vector<std::uint32_t> upward_nodes;
  std::vector<std::uint32_t> target_cch_nodes;
  std::vector<std::uint32_t> target_stop_nodes;
  std::vector<std::uint32_t> downward_stack;
  std::vector<std::uint32_t> results;
  std::vector<std::uint32_t> target_best_distances;
  std::vector<std::uint32_t> target_best_sources;
  std::vector<std::uint32_t> target_marks;
  std::vector<std::uint32_t> touched_targets;
  std::vector<std::uint32_t> output_targets;
  std::vector<std::uint32_t> output_distances;
  std::vector<std::uint32_t> output_sources;
  std::uint32_t generation = 0;
};

// Per-role scratch of the endpoint frontier's bucket strategy.
struct CchFrontierScratch {
  std::vector<std::uint32_t> best_units;
  std::vector<std::uint32_t> best_target_nodes;
  std::vector<std::uint32_t> best_source_nodes;
  std::vector<std::uint32_t> member_stamps;
  std::vector<std::uint32_t> touched_members;
  std::uint32_t generation = 0;
};

// One (target ordinal, distance in units) entry of a bucket.
struct BucketEntry {
  std::uint32_t target = 0;
  std::uint32_t distance = 0;
};

// Target buckets over the CCH nodes: owned (built in memory), or read in place from a mapped
// access-profile snapshot that `mapping` keeps alive.
struct StreetCchTargetBuckets {
  std::vector<std::uint32_t> owned_words;
  std::vector<BucketEntry> owned_entries;
  std::shared_ptr<const cch::MappedFile> mapping;
  std::span<const std::uint32_t> mapped_words;
  std::span<const BucketEntry> mapped_entries;
  std::uint32_t bound = 0;

  bool borrowed() const { return mapping != nullptr; }
  std::span<const std::uint32_t> words() const { return borrowed() ? mapped_words : std::span(owned_words); }
  std::span<const BucketEntry> entries() const { return borrowed() ? mapped_entries : std::span(owned_entries); }
};

struct StreetCch {
  StreetCchQueryWorkspace forward;
  StreetCchQueryWorkspace reverse;
  CchFrontierScratch origin_scratch;
  CchFrontierScratch destination_scratch;
  std::unique_ptr<cch::PathUnpacker> path_unpacker;  // built on the first street path
  std::optional<StreetCchTargetBuckets> origin_buckets;
  std::optional<StreetCchTargetBuckets> destination_buckets;
  std::shared_ptr<const cch::MappedCch> structure;
  std::shared_ptr<const cch::MappedCchMetric> metric;
  std::unique_ptr<cch::CchView> structure_view;  // the view the path unpacker reads, made with it
  double bucket_build_ns = 0;
};

// ---- heap estimates by capacities -----------------------------------------------------

inline std::uint64_t query_workspace_bytes(const StreetCchQueryWorkspace& w) {
  return w.labels.retained_bytes() + w.sources.retained_bytes() + w.upward_marks.retained_bytes() +
         w.downward_marks.retained_bytes() + list_bytes(w.upward_nodes) + list_bytes(w.target_cch_nodes) +
         list_bytes(w.target_stop_nodes) + list_bytes(w.downward_stack) + list_bytes(w.results) +
         list_bytes(w.target_best_distances) + list_bytes(w.target_best_sources) + list_bytes(w.target_marks) +
         list_bytes(w.touched_targets) + list_bytes(w.output_targets) + list_bytes(w.output_distances) +
         list_bytes(w.output_sources);
}

inline std::uint64_t frontier_scratch_bytes(const CchFrontierScratch& s) {
  return list_bytes(s.best_units) + list_bytes(s.best_target_nodes) + list_bytes(s.best_source_nodes) +
         list_bytes(s.member_stamps) + list_bytes(s.touched_members);
}

// The street path lists: both roles' frontier scratch.
inline std::uint64_t street_path_list_bytes(const StreetCch& c) {
  return frontier_scratch_bytes(c.origin_scratch) + frontier_scratch_bytes(c.destination_scratch);
}

inline std::uint64_t path_unpacker_bytes(const StreetCch& c) {
  return c.path_unpacker ? c.path_unpacker->memory_bytes() : 0;
}

// Buckets by length, wherever they live: 4 bytes per word, 8 per entry.
inline std::uint64_t bucket_length_bytes(const StreetCchTargetBuckets& b) {
  return 4 * static_cast<std::uint64_t>(b.words().size()) + 8 * static_cast<std::uint64_t>(b.entries().size());
}

// Owned buckets by capacity (borrowed ones live in their snapshot's mapping).
inline std::uint64_t owned_bucket_bytes(const StreetCchTargetBuckets& b) {
  return list_bytes(b.owned_words) + list_bytes(b.owned_entries);
}

}  // namespace kesu::street_search
