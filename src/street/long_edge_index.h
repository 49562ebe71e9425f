// The long-edge index of a snapshot. Snapping gathers the nodes within 160 m of a point and
// projects the point onto their two-way edges; a long edge can pass close by while both of
// its ends lie farther away. The index files every two-way edge spanning 160 m or more under
// the grid cells its bounding box covers (or, past 4096 cells, in a list of boxes), and a
// query hands back the edges near a point so their ends join the snap's candidates.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/call_error.h"
#include "street/geometry.h"

namespace kesu::street {

// The snapshot's spatial grid as the index numbers its cells (not clamped to the grid).
struct GridFrame {
  double min_lat = 0;
  double min_lon = 0;
  double cell_degrees = 1;

  std::int32_t row(double lat) const { return floor_to_i32((lat - min_lat) / cell_degrees); }
  std::int32_t column(double lon) const { return floor_to_i32((lon - min_lon) / cell_degrees); }
};

// One edge too long for the cell map: its two nodes (smaller first) and its box in degrees.
struct LongEdgeItem {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  double min_lon = 0;
  double min_lat = 0;
  double max_lon = 0;
  double max_lat = 0;
};

// An edge packed as first node | second node << 32, the first being the smaller id.
inline std::uint64_t pack_edge(std::uint32_t first, std::uint32_t second) {
  return static_cast<std::uint64_t>(first) | static_cast<std::uint64_t>(second) << 32;
}

// The cell map's hash of a packed (row, column) key, seeded once per process.
struct CellKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(std::uint64_t key) const {
    std::uint64_t h = (key ^ seed) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

inline constexpr const char* kLongEdgeCellsExceeded =
    "Street accelerator snapshot long edges cover too many grid cells.";

class LongEdgeIndex {
 public:
  static constexpr std::int64_t kCellLimit = 4096;
  static constexpr double kLongSpanM = 160;
  static constexpr double kMetresPerDegreeSpan = 111320;
  static constexpr double kWindowHalfLatDegrees = 0.0007234973863656917;  // 80 m at 110.574 km per degree
  // The cell map may hold one packed edge per byte of its file, plus one edge's worth of cells
  // so that any single edge fits. The limit per edge alone let a 2 MB file of 20,000 long edges
  // over one patch of cells claim 80 million packed edges (760 MB). Real extracts file 0.0001
  // to 0.005 packed edges per byte on the usual 0.0025-degree grid (RNV 0.0007, Porto Alegre
  // 0.001, rural Beatty and Terre Haute 0.005) and at most 0.008 on a five times finer grid,
  // whose spatialOffsets grows the file with the cells: 120 to 1400 times below the limit.
  // Random graphs dense in long edges on a 2-metre grid reach 0.35.
  static constexpr std::uint64_t kCellEntriesPerFileByte = 1;
  static std::uint64_t cell_entry_limit(std::uint64_t file_bytes) {
    return kCellLimit + kCellEntriesPerFileByte * file_bytes;
  }

  // One pass over the forward edges of a checked snapshot: each two-way edge once, from its
  // smaller node, and only when it is long. Fails with kLongEdgeCellsExceeded, having filed no
  // more than `cell_entry_limit` packed edges, when the cell map would need more.
  static Result<LongEdgeIndex> build(const GridFrame& frame, std::span<const double> lats,
                                     std::span<const double> lons, std::span<const std::uint32_t> edge_offsets,
                                     std::span<const std::uint32_t> edge_targets,
                                     std::span<const std::uint8_t> reciprocal_flags, std::uint64_t cell_entry_limit);

  // Calls push(packed edge) for every indexed edge near (lon, lat): once per window cell that
  // files it, then for each long item whose box meets the window. Allocates nothing.
  template <class Push>
  void query(const GridFrame& frame, double lon, double lat, Push&& push) const;

  bool empty() const { return cells_.empty() && items_.empty(); }
  std::size_t cell_count() const { return cells_.size(); }
  const std::vector<LongEdgeItem>& items() const { return items_; }
  // Heap bytes by capacity: the cell map at 33 bytes per slot, 8 per packed edge, 40 per item.
  std::uint64_t heap_bytes() const;

 private:
  static std::uint64_t cell_key(std::int32_t row, std::int32_t column) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32 | static_cast<std::uint32_t>(column);
  }
  static std::int32_t key_row(std::uint64_t key) { return static_cast<std::int32_t>(key >> 32); }
  static std::int32_t key_column(std::uint64_t key) { return static_cast<std::int32_t>(key & 0xffffffffu); }
  // (last - first + 1) of both ranges multiplied without overflow.
  static __int128 range_cells(std::int32_t first_row, std::int32_t last_row, std::int32_t first_column,
                              std::int32_t last_column) {
    const __int128 rows = static_cast<__int128>(last_row) - first_row + 1;
    const __int128 columns = static_cast<__int128>(last_column) - first_column + 1;
    return rows * columns;
  }
  static bool exceeds_cell_limit(std::int32_t first_row, std::int32_t last_row, std::int32_t first_column,
                                 std::int32_t last_column) {
    return range_cells(first_row, last_row, first_column, last_column) > kCellLimit;
  }

  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>, CellKeyHash> cells_;
  std::vector<LongEdgeItem> items_;
};

template <class Push>
void LongEdgeIndex::query(const GridFrame& frame, double lon, double lat, Push&& push) const {
  if (empty()) {
    return;
  }
  const double dlat = kWindowHalfLatDegrees;
  const double scale = std::abs(std::cos(lat * kRadiansPerDegree)) * kMetresPerDegreeSpan;
  const double dlon = 80.0 / (scale > 1000.0 ? scale : 1000.0);
  const std::int32_t first_column = frame.column(lon - dlon), last_column = frame.column(lon + dlon);
  const std::int32_t first_row = frame.row(lat - dlat), last_row = frame.row(lat + dlat);
  if (exceeds_cell_limit(first_row, last_row, first_column, last_column)) {
    for (const auto& [key, edges] : cells_) {
      const std::int32_t r = key_row(key), c = key_column(key);
      if (r >= first_row && r <= last_row && c >= first_column && c <= last_column) {
        for (std::uint64_t edge : edges) push(edge);
      }
    }
  } else if (first_row <= last_row && first_column <= last_column && !cells_.empty()) {
    for (std::int64_t r = first_row; r <= last_row; ++r) {
      for (std::int64_t c = first_column; c <= last_column; ++c) {
        auto found = cells_.find(cell_key(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c)));
        if (found != cells_.end()) {
          for (std::uint64_t edge : found->second) push(edge);
        }
      }
    }
  }
  for (const LongEdgeItem& item : items_) {
    if (item.min_lat <= lat + dlat && item.max_lat >= lat - dlat && item.min_lon <= lon + dlon &&
        item.max_lon >= lon - dlon) {
      push(pack_edge(item.first, item.second));
    }
  }
}

}  // namespace kesu::street
