/*
 * Builds the long-edge index from a snapshot's node coordinates and forward edges. list_long_edges
 * walks each node's flagged edges once, counting two-way segments and listing each distinct long
 * node pair with its row and column range. filing_of totals the cells those pairs would take and
 * the limit the snapshot allows, and build refuses before allocating any entries when that does
 * not fit. Pairs covering more than kCellLimit cells become boxed items. The rest are laid out row
 * by row: covered_rows gives the occupied rows, a counting pass sizes each row, a cursor pass
 * writes (column, edge) entries, and each row is then sorted by column.
 */
#include "street/long_edge_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/memory_estimate.h"

namespace kesu::street {
namespace {

// A distinct long two-way edge with its cell range.
struct LongEdge {
  std::uint32_t first = 0, second = 0;
  std::int32_t first_row = 0, last_row = 0, first_column = 0, last_column = 0;

  // Counted in 128 bits because each span of 32-bit bounds can approach 2^32, so their product can
  // overflow 64 bits; e.g. rows 3..5 and columns 10..13 give 3 * 4 = 12 cells.
  __int128 cells() const {
    return (static_cast<__int128>(last_row) - first_row + 1) * (static_cast<__int128>(last_column) - first_column + 1);
  }
};

// Each pair of nodes joined by a long two-way edge once, by ascending first and second node,
// and the number of two-way segments (flagged edges from their smaller node).
struct LongEdgeList {
  std::vector<LongEdge> edges;
  std::uint64_t segments = 0;
};

LongEdgeList list_long_edges(const GridFrame& frame, std::span<const double> lats, std::span<const double> lons,
                             std::span<const std::uint32_t> edge_offsets, std::span<const std::uint32_t> edge_targets,
                             std::span<const std::uint8_t> flags) {
  LongEdgeList list;
  std::vector<std::uint32_t> targets;  // the long ones of one node
  const std::size_t node_count = lats.size();
  // Reads edge_offsets[u + 1], so edge_offsets needs one more entry than there are nodes.
  for (std::uint32_t u = 0; u < node_count; ++u) {
    targets.clear();
    for (std::uint32_t e = edge_offsets[u]; e < edge_offsets[u + 1]; ++e) {
      const std::uint32_t v = edge_targets[e];
      // A segment is taken only from its smaller end and only when flagged 1, so a pair stored in
      // both directions counts once; self-loops never pass u < v.
      if (u >= v || flags[e] != 1) {
        continue;
      }
      // Every such segment is counted, long or not, because the segment count feeds the cell
      // limit.
      ++list.segments;
      // Long when the latitude or longitude difference, scaled by one metres-per-degree factor,
      // reaches kLongSpanM; e.g. 0.0015 degrees gives 0.0015 * 111320 = 166.98 m. Longitude gets
      // no cosine here.
      if (std::abs(lats[u] - lats[v]) * LongEdgeIndex::kMetresPerDegreeSpan >= LongEdgeIndex::kLongSpanM ||
          std::abs(lons[u] - lons[v]) * LongEdgeIndex::kMetresPerDegreeSpan >= LongEdgeIndex::kLongSpanM) {
        targets.push_back(v);
      }
    }
    // Parallel edges repeat a target; sorting and dropping repeats keeps one LongEdge per pair and
    // leaves the list ordered by first, then second node.
    if (targets.size() > 1) {
      std::sort(targets.begin(), targets.end());
      targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    }
    for (const std::uint32_t v : targets) {
      // Bounds come from the min and max of the two ends, so first <= last in both axes; GridFrame
      // does not clamp, so they may lie outside the grid.
      list.edges.push_back({u, v, frame.row(std::min(lats[u], lats[v])), frame.row(std::max(lats[u], lats[v])),
                            frame.column(std::min(lons[u], lons[v])), frame.column(std::max(lons[u], lons[v]))});
    }
  }
  return list;
}

// The filing of the listed edges: those within kCellLimit cells are filed cell by cell.
LongEdgeIndex::Filing filing_of(const LongEdgeList& list, std::span<const std::uint32_t> spatial_offsets) {
  LongEdgeIndex::Filing filing;
  for (const LongEdge& edge : list.edges) {
    // Wider edges are left out of the count here; build stores them as items instead.
    if (edge.cells() <= LongEdgeIndex::kCellLimit) {
      filing.cells += static_cast<std::uint64_t>(edge.cells());
      ++filing.filed_edges;
    }
  }
  // Taken from the same list's segment count, so count_filing and build agree on what fits.
  filing.cell_limit =
      LongEdgeIndex::cell_entry_limit(list.segments, LongEdgeIndex::held_grid_cells(spatial_offsets));
  return filing;
}

// The rows some edge covers, ascending: the union of their row ranges.
std::vector<std::int32_t> covered_rows(std::span<const LongEdge> edges) {
  std::vector<std::pair<std::int32_t, std::int32_t>> spans;
  spans.reserve(edges.size());
  for (const LongEdge& edge : edges) spans.emplace_back(edge.first_row, edge.last_row);
  std::sort(spans.begin(), spans.end());
  // First pass sizes the union so rows is allocated once: with spans sorted, each adds only rows
  // past the highest counted. E.g. (1,3), (2,5), (7,7) give 3 + 2 + 1 = 6 rows.
  std::uint64_t count = 0;
  // Starting at the int64 minimum keeps covered + 1 from overflowing while counting the first span
  // whole.
  std::int64_t covered = std::numeric_limits<std::int64_t>::min();  // the last row counted
  for (const auto& [first, last] : spans) {
    if (last > covered) {
      count += static_cast<std::uint64_t>(last - std::max<std::int64_t>(first, covered + 1) + 1);
      covered = last;
    }
  }
  std::vector<std::int32_t> rows;
  rows.reserve(count);
  covered = std::numeric_limits<std::int64_t>::min();
  for (const auto& [first, last] : spans) {
    // Same walk, writing rows; a span inside earlier ones writes nothing and leaves covered
    // unchanged.
    for (std::int64_t r = std::max<std::int64_t>(first, covered + 1); r <= last; ++r) {
      rows.push_back(static_cast<std::int32_t>(r));
    }
    covered = std::max<std::int64_t>(covered, last);
  }
  return rows;
}

}  // namespace

Result<LongEdgeIndex> LongEdgeIndex::build(const GridFrame& frame, std::span<const double> lats,
                                           std::span<const double> lons, std::span<const std::uint32_t> edge_offsets,
                                           std::span<const std::uint32_t> edge_targets,
                                           std::span<const std::uint8_t> reciprocal_flags,
                                           std::span<const std::uint32_t> spatial_offsets) {
  // The list is the file's own edges, 24 bytes each; the cells are counted from it, so a file
  // asking for more than it pays for is refused before any is filed.
  LongEdgeList long_edges = list_long_edges(frame, lats, lons, edge_offsets, edge_targets, reciprocal_flags);
  const Filing filing = filing_of(long_edges, spatial_offsets);
  if (!filing.fits()) {
    return CallError::generic(kLongEdgeCellsExceeded);
  }
  const std::uint64_t cells = filing.cells;
  LongEdgeIndex index;
  // filed keeps the list's order, so an edge's position k in filed is its position in edges_ and
  // the id its entries carry.
  std::vector<LongEdge> filed;
  for (const LongEdge& edge : long_edges.edges) {
    if (edge.cells() <= kCellLimit) {
      filed.push_back(edge);
    } else {
      index.items_.push_back({edge.first, edge.second, std::min(lons[edge.first], lons[edge.second]),
                              std::min(lats[edge.first], lats[edge.second]),
                              std::max(lons[edge.first], lons[edge.second]),
                              std::max(lats[edge.first], lats[edge.second])});
    }
  }
  // The listing is released before the entries are allocated.
  long_edges = {};

  // Cells per row, each edge's cells at its rows' cursors, then each row sorted by column.
  index.rows_ = covered_rows(filed);
  const std::size_t row_count = index.rows_.size();
  // Since the union holds every row of an edge's span, its rows are consecutive in rows_: row r
  // sits at first_row_of[k] + (r - first_row).
  std::vector<std::size_t> first_row_of(filed.size());  // position of the edge's first row in rows_
  index.row_starts_.assign(row_count + 1, 0);
  for (std::size_t k = 0; k < filed.size(); ++k) {
    const LongEdge& edge = filed[k];
    first_row_of[k] = static_cast<std::size_t>(
        std::lower_bound(index.rows_.begin(), index.rows_.end(), edge.first_row) - index.rows_.begin());
    const auto width = static_cast<std::uint64_t>(std::int64_t{edge.last_column} - edge.first_column + 1);
    for (std::int64_t r = edge.first_row; r <= edge.last_row; ++r) {
      // Counts go one slot ahead so the prefix sum below turns them into start offsets.
      index.row_starts_[first_row_of[k] + static_cast<std::size_t>(r - edge.first_row) + 1] += width;
    }
  }
  // Now row_starts_[i] is the first entry of rows_[i], and the last slot equals cells, the size of
  // entries_.
  for (std::size_t i = 1; i <= row_count; ++i) index.row_starts_[i] += index.row_starts_[i - 1];
  index.entries_.resize(cells);
  index.edges_.reserve(filed.size());
  std::vector<std::uint64_t> cursor(index.row_starts_.begin(), index.row_starts_.end() - 1);
  for (std::size_t k = 0; k < filed.size(); ++k) {
    const LongEdge& edge = filed[k];
    index.edges_.push_back(pack_edge(edge.first, edge.second));
    for (std::int64_t r = edge.first_row; r <= edge.last_row; ++r) {
      std::uint64_t& at = cursor[first_row_of[k] + static_cast<std::size_t>(r - edge.first_row)];
      // k fits the low 30 bits because fits() capped filed_edges at kMostFiledEdges; the flag bit
      // marks entries on the edge's lowest row.
      const std::uint32_t id = static_cast<std::uint32_t>(k) | (r == edge.first_row ? kFirstRowBit : 0);
      for (std::int64_t c = edge.first_column; c <= edge.last_column; ++c) {
        index.entries_[at++] = {static_cast<std::int32_t>(c), id | (c == edge.first_column ? kFirstColumnBit : 0)};
      }
    }
  }
  for (std::size_t i = 0; i < row_count; ++i) {
    // Entries were written edge by edge; sorting each row by column, then by masked edge id, lets
    // query binary-search its first column.
    std::sort(index.entries_.begin() + static_cast<std::ptrdiff_t>(index.row_starts_[i]),
              index.entries_.begin() + static_cast<std::ptrdiff_t>(index.row_starts_[i + 1]),
              [](const Entry& a, const Entry& b) {
                return a.column != b.column ? a.column < b.column : (a.edge & kEdgeMask) < (b.edge & kEdgeMask);
              });
  }
  return index;
}

LongEdgeIndex::Filing LongEdgeIndex::count_filing(const GridFrame& frame, std::span<const double> lats,
                                                  std::span<const double> lons,
                                                  std::span<const std::uint32_t> edge_offsets,
                                                  std::span<const std::uint32_t> edge_targets,
                                                  std::span<const std::uint8_t> reciprocal_flags,
                                                  std::span<const std::uint32_t> spatial_offsets) {
  return filing_of(list_long_edges(frame, lats, lons, edge_offsets, edge_targets, reciprocal_flags), spatial_offsets);
}

std::uint64_t LongEdgeIndex::heap_bytes() const {
  return list_bytes(rows_) + list_bytes(row_starts_) + list_bytes(entries_) + list_bytes(edges_) +
         list_bytes(items_);
}

}  // namespace kesu::street
