// The directory checks of a whole snapshot file, the typed-array views and the content checks.
#include "street/street_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace kesu::street {
namespace {

// A supported directory type name and the byte size of one of its elements.
struct ElementType {
  const char* name;
  std::uint64_t size;
};
constexpr ElementType kElementTypes[] = {{"Int32Array", 4}, {"Uint32Array", 4}, {"Uint8Array", 1}, {"Float64Array", 8}};

// The element size of a directory type name; 0 for a name that is none of the four.
std::uint64_t element_size(const std::string& type) {
  for (const ElementType& t : kElementTypes) {
    if (type == t.name) return t.size;
  }
  return 0;
}

// Byte length and end of an array, or false when either overflows 64 bits.
bool array_end(const ArrayDescriptor& d, std::uint64_t size, std::uint64_t& end) {
  std::uint64_t bytes = 0;
  // Computes length × size, then offset + bytes; e.g. offset 4096, length 10 and size 8 give end
  // 4176.
  return !__builtin_mul_overflow(d.length, size, &bytes) && !__builtin_add_overflow(d.offset, bytes, &end);
}

// Directory checks, type check and the reciprocal flags' range, in their fixed order.
Result<void> check_directory(const SnapshotHeader& header, std::uintptr_t base, std::uint64_t file_length,
                             std::uint64_t& flags_offset, std::uint64_t& flags_length) {
  // A non-empty array's byte range [begin, end), with its name kept for the overlap message.
  struct Range {
    std::uint64_t begin, end;
    const std::string* name;
  };
  std::vector<Range> ranges;
  ranges.reserve(header.arrays.size());
  for (const auto& [name, d] : header.arrays) {
    const std::uint64_t size = element_size(d.type);
    std::uint64_t end = 0;
    if (!array_end(d, size, end)) {
      return CallError::generic(fill_message("Street snapshot {} range overflows.", {name}));
    }
    // No array may start inside the header area or run past the mapped file.
    if (d.offset < kSnapshotHeaderBytes || end > file_length) {
      return CallError::generic(fill_message("Street snapshot {} exceeds its file.", {name}));
    }
    // Alignment is tested on the real address, base plus offset, because the views read these
    // bytes as 4- or 8-byte elements.
    if (size > 1 && (base + d.offset) % size != 0) {
      return CallError::generic(fill_message("Street snapshot {} is misaligned.", {name}));
    }
    // Empty arrays take no bytes and cannot overlap, so they are left out. This includes arrays of
    // an unsupported type, whose size 0 makes end equal offset.
    if (end != d.offset) ranges.push_back({d.offset, end, &name});
  }
  // Once the ranges are sorted by start, comparing each range with the next is enough: e.g.
  // [100,140) and [136,160) overlap because 136 < 140, while [100,140) followed by [140,160) only
  // touch.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    if (ranges[i + 1].begin < ranges[i].end) {
      return CallError::generic(
          fill_message("Street snapshot arrays {} and {} overlap.", {*ranges[i].name, *ranges[i + 1].name}));
    }
  }
  // Unknown types are reported only after every range check has passed, so a file with both a bad
  // range and an unknown type gets the range message.
  for (const auto& entry : header.arrays) {
    if (element_size(entry.second.type) == 0) {
      return CallError::generic("Street snapshot declares an unsupported array type.");
    }
  }
  // The flags' range is checked again on its own, counting length as bytes since each element is
  // one byte. This lets reciprocal_flag_bytes slice the mapping without a lookup.
  auto flags = header.arrays.find(std::string_view("reciprocalEdgeFlags"));
  if (flags == header.arrays.end()) {
    return CallError::generic("Street snapshot is missing required reciprocalEdgeFlags data.");
  }
  std::uint64_t end = 0;
  if (flags->second.offset < kSnapshotHeaderBytes ||
      __builtin_add_overflow(flags->second.offset, flags->second.length, &end) || end > file_length) {
    return CallError::generic("Street snapshot reciprocalEdgeFlags exceeds or overflows its file.");
  }
  // Stored on the snapshot for reciprocal_flag_bytes.
  flags_offset = flags->second.offset;
  flags_length = flags->second.length;
  return {};
}

// The checked bytes of array `name` declared as `type` with elements of `size` bytes.
Result<std::span<const std::byte>> typed_view(const StreetSnapshot& snapshot, std::string_view name, const char* type,
                                              std::uint64_t size) {
  // Each view looks up its name and type again and rechecks range and alignment against the
  // mapping, so a missing or mistyped array is an ordinary error of the call.
  const ArrayDirectory& arrays = snapshot.header().arrays;
  auto found = arrays.find(name);
  if (found == arrays.end()) {
    return CallError::generic(fill_message("Street snapshot is missing {}.", {name}));
  }
  const ArrayDescriptor& d = found->second;
  if (d.type != type) {
    return CallError::generic(fill_message("Street snapshot {} has type {}, expected {}.", {name, d.type, type}));
  }
  std::uint64_t end = 0;
  if (!array_end(d, size, end)) {
    return CallError::generic(fill_message("Street snapshot {} range overflow.", {name}));
  }
  const std::span<const std::byte> bytes = snapshot.bytes();
  if (d.offset < kSnapshotHeaderBytes || end > bytes.size() ||
      (size > 1 && reinterpret_cast<std::uintptr_t>(bytes.data() + d.offset) % size != 0)) {
    return CallError::generic(fill_message("Street snapshot {} exceeds or is misaligned within its file.", {name}));
  }
  return bytes.subspan(d.offset, end - d.offset);
}

template <class T>
Result<std::span<const T>> view_as(Result<std::span<const std::byte>> bytes) {
  if (!bytes.ok()) return std::move(bytes).error();
  const std::span<const std::byte> b = bytes.value();
  // The byte length is a whole multiple of sizeof(T), because typed_view took exactly length ×
  // size bytes, so the division drops nothing.
  return std::span<const T>(reinterpret_cast<const T*>(b.data()), b.size() / sizeof(T));
}

// An empty list passes; otherwise only the largest value is compared. E.g. targets {3, 9, 4} with
// limit 9 fail, because 9 is not below 9.
bool all_below(std::span<const std::uint32_t> values, std::uint64_t limit) {
  std::uint32_t largest = 0;
  for (std::uint32_t v : values) largest = std::max(largest, v);
  return values.empty() || largest < limit;
}

// Every value finite with |value| <= bound (NaN and infinities fail).
bool all_within(std::span<const double> values, double bound) {
  // Any comparison with NaN is false, so a single NaN clears ok; the loop never exits early.
  bool ok = true;
  for (double v : values) ok &= std::abs(v) <= bound;
  return ok;
}

bool distances_valid(std::span<const double> values) {
  bool ok = true;
  // Distances must be non-negative and finite; NaN fails both comparisons.
  for (double v : values) ok &= v >= 0.0 && v < INFINITY;
  return ok;
}

}  // namespace

Result<std::span<const double>> float64_array_view(const StreetSnapshot& snapshot, std::string_view name) {
  return view_as<double>(typed_view(snapshot, name, "Float64Array", 8));
}

Result<std::span<const std::uint32_t>> uint32_array_view(const StreetSnapshot& snapshot, std::string_view name) {
  return view_as<std::uint32_t>(typed_view(snapshot, name, "Uint32Array", 4));
}

Result<std::span<const std::int32_t>> component_by_node_view(const StreetSnapshot& snapshot) {
  auto view = view_as<std::int32_t>(typed_view(snapshot, "componentByNode", "Int32Array", 4));
  // componentByNode must hold exactly one entry per node.
  if (view.ok() && view.value().size() != snapshot.header().node_count) {
    return CallError::generic(kTopologyInconsistent);
  }
  return view;
}

Result<std::span<const std::uint8_t>> reciprocal_edge_flags_view(const StreetSnapshot& snapshot) {
  return view_as<std::uint8_t>(typed_view(snapshot, "reciprocalEdgeFlags", "Uint8Array", 1));
}

std::span<const std::uint8_t> StreetSnapshot::reciprocal_flag_bytes() const {
  // Uses the offset and length stored by check_directory, so it needs no directory lookup.
  return {reinterpret_cast<const std::uint8_t*>(mapping_.bytes().data()) + flags_offset_, flags_length_};
}

// Checks a compressed-row offsets list: it starts at 0, ends at total, never decreases, and total
// fits in 32 bits. E.g. {0,2,2,5} with total 5 passes and gives row 1 no entries; {0,3,2,5} fails.
bool csr_offsets_valid(std::span<const std::uint32_t> offsets, std::uint64_t total) {
  if (total >= (std::uint64_t{1} << 32) || offsets.empty() || offsets.front() != 0 || offsets.back() != total) {
    return false;
  }
  bool ok = true;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) ok &= offsets[i] <= offsets[i + 1];
  return ok;
}

// Every array is first fetched through its typed view, so a missing or mistyped array returns that
// view's own error; only then are sizes and values compared with the header.
Result<void> validate_street_topology(const StreetSnapshot& snapshot) {
  auto lats = float64_array_view(snapshot, "nodeLats");
  if (!lats.ok()) return std::move(lats).error();
  auto lons = float64_array_view(snapshot, "nodeLons");
  if (!lons.ok()) return std::move(lons).error();
  auto edge_offsets = uint32_array_view(snapshot, "edgeOffsets");
  if (!edge_offsets.ok()) return std::move(edge_offsets).error();
  auto edge_targets = uint32_array_view(snapshot, "edgeTargets");
  if (!edge_targets.ok()) return std::move(edge_targets).error();
  auto edge_distances = float64_array_view(snapshot, "edgeDistances");
  if (!edge_distances.ok()) return std::move(edge_distances).error();
  auto spatial_offsets = uint32_array_view(snapshot, "spatialOffsets");
  if (!spatial_offsets.ok()) return std::move(spatial_offsets).error();
  auto reverse_offsets = uint32_array_view(snapshot, "reverseOffsets");
  if (!reverse_offsets.ok()) return std::move(reverse_offsets).error();
  auto reverse_sources = uint32_array_view(snapshot, "reverseSources");
  if (!reverse_sources.ok()) return std::move(reverse_sources).error();
  auto reverse_edges = uint32_array_view(snapshot, "reverseEdgeIndices");
  if (!reverse_edges.ok()) return std::move(reverse_edges).error();
  auto flags = reciprocal_edge_flags_view(snapshot);
  if (!flags.ok()) return std::move(flags).error();

  const SnapshotHeader& h = snapshot.header();
  const std::uint64_t nodes = h.node_count, edges = h.edge_count;
  std::uint64_t cells = 0;
  // nodes != UINT64_MAX and cells != UINT64_MAX keep nodes + 1 and cells + 1 from wrapping to 0.
  // The spatial offsets must end at the node count, the reverse offsets must match the edge
  // offsets in length, and each flag must be 0 or 1.
  const bool consistent =
      nodes != UINT64_MAX && edge_offsets->size() == nodes + 1 && lats->size() == nodes && lons->size() == nodes &&
      edge_targets->size() == edges && edge_distances->size() == edges &&
      !__builtin_mul_overflow(h.spatial_rows, h.spatial_columns, &cells) && cells != UINT64_MAX &&
      spatial_offsets->size() == cells + 1 && flags->size() == edges && reverse_edges->size() == edges &&
      reverse_sources->size() == edges && reverse_offsets->size() == edge_offsets->size() &&
      csr_offsets_valid(*edge_offsets, edges) && csr_offsets_valid(*spatial_offsets, nodes) &&
      csr_offsets_valid(*reverse_offsets, edges) && all_below(*edge_targets, nodes) &&
      all_below(*reverse_sources, nodes) && all_below(*reverse_edges, edges) && distances_valid(*edge_distances) &&
      std::all_of(flags->begin(), flags->end(), [](std::uint8_t f) { return f <= 1; }) && all_within(*lats, 90.0) &&
      all_within(*lons, 180.0) && h.spatial_node_order == kSpatialNodeOrder && std::isfinite(h.spatial_cell_degrees) &&
      h.spatial_cell_degrees > 0 && std::isfinite(h.spatial_min_lat) && std::isfinite(h.spatial_min_lon);
  if (!consistent) {
    return CallError::generic(kTopologyInconsistent);
  }
  return {};
}

// Fetches the five arrays a graph walk needs; it checks each view but compares no sizes, since
// those were compared when the snapshot was loaded.
Result<StreetGraphView> street_graph_view(const StreetSnapshot& snapshot) {
  StreetGraphView view;
  auto lats = float64_array_view(snapshot, "nodeLats");
  if (!lats.ok()) return std::move(lats).error();
  auto lons = float64_array_view(snapshot, "nodeLons");
  if (!lons.ok()) return std::move(lons).error();
  auto offsets = uint32_array_view(snapshot, "edgeOffsets");
  if (!offsets.ok()) return std::move(offsets).error();
  auto targets = uint32_array_view(snapshot, "edgeTargets");
  if (!targets.ok()) return std::move(targets).error();
  auto distances = float64_array_view(snapshot, "edgeDistances");
  if (!distances.ok()) return std::move(distances).error();
  view.node_lats = *lats;
  view.node_lons = *lons;
  view.edge_offsets = *offsets;
  view.edge_targets = *targets;
  view.edge_distances = *distances;
  return view;
}

// The file must hold the whole header area, and the header must parse and carry the expected magic
// and version. Then the directory and the content are checked, and only after that is the
// long-edge index built and the snapshot published as const. Any failure returns its error and
// drops the snapshot together with its mapping.
Result<std::shared_ptr<const StreetSnapshot>> StreetSnapshot::from_mapping(cch::MappedFile mapping) {
  if (mapping.size() < kSnapshotHeaderBytes) {
    return CallError::generic("Street accelerator snapshot is truncated.");
  }
  auto header = parse_snapshot_header(mapping.bytes().first(kSnapshotHeaderBytes));
  if (!header.ok()) return std::move(header).error();
  if (header->magic != kSnapshotMagic || header->version != kSnapshotVersion) {
    return CallError::generic("Unsupported street accelerator snapshot " + header->magic + " version " +
                              std::to_string(header->version) + ".");
  }
  // fetch_add gives each snapshot built in the process a distinct serial, even across threads. The
  // serial is taken before the checks, so failed loads also use up numbers.
  static std::atomic<std::uint64_t> next_serial{1};
  std::shared_ptr<StreetSnapshot> snapshot(new StreetSnapshot());
  snapshot->serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
  snapshot->mapping_ = std::move(mapping);
  snapshot->header_ = std::move(header).value();
  // The mapping's real base address, used for check_directory's alignment test.
  const auto base = reinterpret_cast<std::uintptr_t>(snapshot->mapping_.bytes().data());
  if (auto directory = check_directory(snapshot->header_, base, snapshot->mapping_.size(), snapshot->flags_offset_,
                                       snapshot->flags_length_);
      !directory.ok()) {
    return std::move(directory).error();
  }
  if (auto topology = validate_street_topology(*snapshot); !topology.ok()) {
    return std::move(topology).error();
  }
  auto lats = float64_array_view(*snapshot, "nodeLats");
  auto lons = float64_array_view(*snapshot, "nodeLons");
  auto offsets = uint32_array_view(*snapshot, "edgeOffsets");
  auto targets = uint32_array_view(*snapshot, "edgeTargets");
  auto spatial_offsets = uint32_array_view(*snapshot, "spatialOffsets");
  if (!lats.ok() || !lons.ok() || !offsets.ok() || !targets.ok() || !spatial_offsets.ok()) {
    return CallError::generic(kTopologyInconsistent);  // cannot happen: the content checks passed
  }
  const SnapshotHeader& h = snapshot->header_;
  auto long_edges =
      LongEdgeIndex::build({h.spatial_min_lat, h.spatial_min_lon, h.spatial_cell_degrees}, *lats, *lons, *offsets,
                           *targets, snapshot->reciprocal_flag_bytes(), *spatial_offsets);
  if (!long_edges.ok()) return std::move(long_edges).error();
  snapshot->long_edges_ = std::move(long_edges).value();
  snapshot->heap_bytes_ = snapshot->count_heap_bytes();  // nothing of a loaded snapshot changes
  return std::shared_ptr<const StreetSnapshot>(std::move(snapshot));
}

std::uint64_t StreetSnapshot::count_heap_bytes() const {
  const ArrayDirectory& arrays = header_.arrays;
  // Charges 65 bytes for each of the larger of the table's slot allowance (bucket count times
  // maximum load factor, rounded down) and its entry count. It then adds each name's and type's
  // string capacity and the long-edge index's own heap bytes.
  const auto slots = static_cast<std::uint64_t>(std::floor(arrays.bucket_count() * arrays.max_load_factor()));
  std::uint64_t bytes = std::max<std::uint64_t>(slots, arrays.size()) * 65;
  for (const auto& [name, d] : arrays) {
    bytes += name.capacity() + d.type.capacity();
  }
  return bytes + long_edges_.heap_bytes();
}

}  // namespace kesu::street
