// The long-edge index of a snapshot. Snapping gathers the nodes within 160 m of a point and
// projects the point onto their two-way edges; a long edge can pass close by while both of
// its ends lie farther away. The index files every two-way edge spanning 160 m or more under
// the grid cells its bounding box covers (or, past 4096 cells, in a list of boxes), and a
// query hands back the edges near a point so their ends join the snap's candidates.
//
// The filed cells are flat rows of (column, edge) entries sorted by row and column, eight
// bytes each, so a query visits only the rows and entries that meet its window however fine
// the grid, and hands back each edge once. Parallel edges are filed once: a snap only needs
// the two end nodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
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

inline constexpr const char* kLongEdgeCellsExceeded =
    "Street accelerator snapshot long edges cover too many grid cells.";

class LongEdgeIndex {
 public:
  static constexpr std::int64_t kCellLimit = 4096;
  static constexpr double kLongSpanM = 160;
  static constexpr double kMetresPerDegreeSpan = 111320;
  static constexpr double kWindowHalfLatDegrees = 0.0007234973863656917;  // 80 m at 110.574 km per degree
  // The filed cells may number 4 per two-way segment (each flagged edge from its smaller node,
  // parallel ones included) plus 1 per held grid cell, and one edge's worth more so that any
  // single edge fits. Both are bytes the file really holds, unlike its length or its declared
  // counts, which holes make free: a segment is a flag and a target (at least 5 bytes of
  // data), a held cell is a spatialOffsets entry from the first nonzero one on (4 bytes that
  // never read as a hole, since the offsets never decrease). At 8 bytes per filed cell the
  // index stays within 32 bytes per segment and 8 per held cell. Real extracts (RNV, Porto
  // Alegre, Terre Haute, Beatty, Sao Paulo, Monaco, north of Bayreuth) stay at least 15 times
  // below the limit on the usual 0.0025-degree grid (Terre Haute) and at least 11 times on
  // grids 5 and 25 times finer (Porto Alegre at 0.0001 degrees): a finer grid files more cells
  // per long edge but holds more grid cells as well.
  static constexpr std::uint64_t kCellEntriesPerSegment = 4;
  static std::uint64_t cell_entry_limit(std::uint64_t two_way_segments, std::uint64_t held_grid_cells) {
    return kCellLimit + kCellEntriesPerSegment * two_way_segments + held_grid_cells;
  }
  // The grid cells from the first that holds a node on: the entries of checked (never
  // decreasing) spatialOffsets after the last leading zero.
  static std::uint64_t held_grid_cells(std::span<const std::uint32_t> spatial_offsets) {
    return static_cast<std::uint64_t>(spatial_offsets.end() -
                                      std::upper_bound(spatial_offsets.begin(), spatial_offsets.end(), 0u));
  }

  // The most edges the cells may file: an entry names its edge in 30 bits.
  static constexpr std::uint64_t kMostFiledEdges = std::uint64_t{1} << 30;

  // What the long two-way edges of a snapshot would file: the cells (of edges within
  // kCellLimit cells; the others become items), the most cells the snapshot pays for
  // (`cell_entry_limit`), and the edges filed in cells. The build files them only when they fit.
  struct Filing {
    std::uint64_t cells = 0;
    std::uint64_t cell_limit = 0;
    std::uint64_t filed_edges = 0;
    bool fits() const { return cells <= cell_limit && filed_edges <= kMostFiledEdges; }
  };

  // The filing of a checked snapshot's arrays, counted as the build counts it, without filing
  // anything: a writer asks it so as not to write a snapshot the build refuses.
  static Filing count_filing(const GridFrame& frame, std::span<const double> lats, std::span<const double> lons,
                             std::span<const std::uint32_t> edge_offsets, std::span<const std::uint32_t> edge_targets,
                             std::span<const std::uint8_t> reciprocal_flags,
                             std::span<const std::uint32_t> spatial_offsets);

  // One pass over the forward edges of a checked snapshot lists its long two-way edges and
  // counts its segments; the cells are filed only when their filing fits (the cells keep
  // within `cell_entry_limit`, the edges within kMostFiledEdges), and otherwise the build fails
  // with kLongEdgeCellsExceeded, having filed nothing.
  static Result<LongEdgeIndex> build(const GridFrame& frame, std::span<const double> lats,
                                     std::span<const double> lons, std::span<const std::uint32_t> edge_offsets,
                                     std::span<const std::uint32_t> edge_targets,
                                     std::span<const std::uint8_t> reciprocal_flags,
                                     std::span<const std::uint32_t> spatial_offsets);

  // Calls push(packed edge) once for every indexed edge near (lon, lat): the filed edges one of
  // whose cells lies in the window's cells, then each long item whose box meets the window.
  // Allocates nothing; visits the filed rows of the window and their entries in its columns.
  template <class Push>
  void query(const GridFrame& frame, double lon, double lat, Push&& push) const;

  bool empty() const { return entries_.empty() && items_.empty(); }
  // (cell, edge) pairs filed.
  std::size_t filed_cell_count() const { return entries_.size(); }
  // Distinct edges filed in the cells.
  std::size_t filed_edge_count() const { return edges_.size(); }
  const std::vector<LongEdgeItem>& items() const { return items_; }
  // Heap bytes by capacity: 8 per filed cell, 12 per filed row, 8 per filed edge, 40 per item.
  std::uint64_t heap_bytes() const;

 private:
  // A filed cell of one row: its column and the edge's position in edges_, whose top two bits
  // tell whether this is the edge's first row and its first column. Among the cells an edge
  // shares with a window, exactly one lies in (its first row or the window's first row) and
  // (its first column or the window's first column): the query hands the edge back there.
  struct Entry {
    std::int32_t column = 0;
    std::uint32_t edge = 0;
  };
  static constexpr std::uint32_t kFirstRowBit = 1u << 31;
  static constexpr std::uint32_t kFirstColumnBit = 1u << 30;
  static constexpr std::uint32_t kEdgeMask = kFirstColumnBit - 1;
  static_assert(kMostFiledEdges == std::uint64_t{kEdgeMask} + 1);

  std::vector<std::int32_t> rows_;         // rows holding a filed cell, ascending
  std::vector<std::uint64_t> row_starts_;  // entries of rows_[i]: row_starts_[i] .. row_starts_[i + 1]
  std::vector<Entry> entries_;             // by row, then column, then edge
  std::vector<std::uint64_t> edges_;       // packed filed edges, in build order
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
  if (first_column <= last_column) {
    // Only rows that hold a filed cell are visited: a filed edge spans 160 m within 4096 cells,
    // so a grid with filed cells is never so fine that the 160 m window has more than ~4100 rows.
    for (auto row = std::lower_bound(rows_.begin(), rows_.end(), first_row); row != rows_.end() && *row <= last_row;
         ++row) {
      const auto i = static_cast<std::size_t>(row - rows_.begin());
      const Entry* const end = entries_.data() + row_starts_[i + 1];
      const Entry* entry = std::lower_bound(entries_.data() + row_starts_[i], end, first_column,
                                            [](const Entry& e, std::int32_t column) { return e.column < column; });
      for (; entry != end && entry->column <= last_column; ++entry) {
        if (((entry->edge & kFirstRowBit) != 0 || *row == first_row) &&
            ((entry->edge & kFirstColumnBit) != 0 || entry->column == first_column)) {
          push(edges_[entry->edge & kEdgeMask]);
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
