// The street accelerator snapshot: a 4096-byte JSON header area (the graph's counts, its
// spatial grid and a directory of typed arrays) followed by raw little-endian arrays that the
// kernel reads in place from a read-only mapping. Nothing of the arrays is ever copied: every
// reader takes a typed, bounds-checked view by name, and the content checks run once at load
// establish the invariants (counts, CSR shapes, index and coordinate ranges, flag values) on
// which every later reader indexes without checking again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/call_error.h"
#include "kesu/cch/files.h"
#include "street/long_edge_index.h"

namespace kesu::street {

struct TerminalAccessGraph;

inline constexpr std::uint64_t kSnapshotHeaderBytes = 4096;
inline constexpr const char* kSnapshotMagic = "kesu.street.accelerator";
inline constexpr std::uint32_t kSnapshotVersion = 7;
inline constexpr const char* kSpatialNodeOrder = "cell_then_source_node_id";
inline constexpr const char* kTopologyInconsistent = "Street accelerator snapshot topology is inconsistent.";

struct ArrayDescriptor {
  std::string type;  // "Int32Array", "Uint32Array", "Uint8Array" or "Float64Array"
  std::uint64_t offset = 0;  // absolute byte offset in the file
  std::uint64_t length = 0;  // elements, not bytes
};

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using ArrayDirectory = std::unordered_map<std::string, ArrayDescriptor, TransparentStringHash, std::equal_to<>>;

struct SnapshotHeader {
  std::string magic;
  std::uint32_t version = 0;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  double spatial_min_lat = 0;
  double spatial_min_lon = 0;
  double spatial_cell_degrees = 0;
  std::uint64_t spatial_rows = 0;
  std::uint64_t spatial_columns = 0;
  std::string spatial_node_order;
  ArrayDirectory arrays;
};

// Reads the header area: valid UTF-8 as a whole, Unicode white space trimmed, then exactly one
// JSON `Header` (an object, or an array of its eleven values). The messages are those of the
// validation steps 2 and 3.
Result<SnapshotHeader> parse_snapshot_header(std::span<const std::byte> area);

// One loaded snapshot file: immutable, shared by reference counting between the kernels that
// opened the same file, unmapped with its last owner.
class StreetSnapshot {
 public:
  // Runs every check of a whole mapped file in order (length, header, magic and version,
  // directory, types, the reciprocal flags' range, the content checks) and builds the long-edge
  // index. The first failing check's message is the error; nothing is kept then.
  static Result<std::shared_ptr<const StreetSnapshot>> from_mapping(cch::MappedFile mapping);

  const SnapshotHeader& header() const { return header_; }
  // A number no other snapshot loaded in this process has: what is built against one snapshot
  // (a terminal access graph) is shared by it, never by an object reusing its address.
  std::uint64_t serial() const { return serial_; }
  std::span<const std::byte> bytes() const { return mapping_.bytes(); }
  std::uint64_t mapping_length() const { return mapping_.size(); }
  // Below 2^32 once the content checks passed.
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(header_.node_count); }
  std::uint32_t edge_count() const { return static_cast<std::uint32_t>(header_.edge_count); }
  const LongEdgeIndex& long_edge_index() const { return long_edges_; }
  // The reciprocalEdgeFlags bytes, from the range recorded at loading.
  std::span<const std::uint8_t> reciprocal_flag_bytes() const;
  // Heap owned by the snapshot (directory and long-edge index), by capacities: counted once
  // when it is loaded.
  std::uint64_t heap_bytes() const { return heap_bytes_; }

 private:
  StreetSnapshot() = default;
  std::uint64_t count_heap_bytes() const;

  cch::MappedFile mapping_;
  SnapshotHeader header_;
  std::uint64_t serial_ = 0;
  std::uint64_t flags_offset_ = 0;
  std::uint64_t flags_length_ = 0;
  LongEdgeIndex long_edges_;
  std::uint64_t heap_bytes_ = 0;
};

using SharedStreetSnapshot = std::shared_ptr<const StreetSnapshot>;

// ---- typed-array views ---------------------------------------------------------------
// Each call looks the name up and checks type, range and alignment again; callers fetch a
// view once per operation. Views borrow from the snapshot and live as long as its owner.

Result<std::span<const double>> float64_array_view(const StreetSnapshot& snapshot, std::string_view name);
Result<std::span<const std::uint32_t>> uint32_array_view(const StreetSnapshot& snapshot, std::string_view name);
// Also refuses an array not of nodeCount entries: every reader indexes it by node id.
Result<std::span<const std::int32_t>> component_by_node_view(const StreetSnapshot& snapshot);
Result<std::span<const std::uint8_t>> reciprocal_edge_flags_view(const StreetSnapshot& snapshot);
// The flag bytes recorded at load; cannot fail.
inline std::span<const std::uint8_t> reciprocal_edge_flags(const StreetSnapshot& snapshot) {
  return snapshot.reciprocal_flag_bytes();
}

// True when `offsets` starts at 0, never decreases and ends at `total`, with total < 2^32.
bool csr_offsets_valid(std::span<const std::uint32_t> offsets, std::uint64_t total);

// The content checks of a snapshot whose directory passed: the first view error, or the one
// topology message whichever condition fails.
Result<void> validate_street_topology(const StreetSnapshot& snapshot);

// The borrowed forward street graph that searches and surfaces walk.
struct StreetGraphView {
  std::span<const double> node_lats;
  std::span<const double> node_lons;
  std::span<const std::uint32_t> edge_offsets;
  std::span<const std::uint32_t> edge_targets;
  std::span<const double> edge_distances;
  // Always empty here; a surface search over a terminal-access overlay fills its own copy.
  std::shared_ptr<const TerminalAccessGraph> terminal_overlay;
};

Result<StreetGraphView> street_graph_view(const StreetSnapshot& snapshot);

}  // namespace kesu::street
