#include "street/long_edge_index.h"

#include <algorithm>
#include <cmath>

#include "common/hash_seed.h"

namespace kesu::street {

Result<LongEdgeIndex> LongEdgeIndex::build(const GridFrame& frame, std::span<const double> lats,
                                           std::span<const double> lons, std::span<const std::uint32_t> edge_offsets,
                                           std::span<const std::uint32_t> edge_targets,
                                           std::span<const std::uint8_t> reciprocal_flags,
                                           std::uint64_t cell_entry_limit) {
  LongEdgeIndex index;
  std::uint64_t filed = 0;
  index.cells_ = decltype(index.cells_)(0, CellKeyHash{random_hash_seed()});
  const std::size_t node_count = lats.size();
  for (std::uint32_t u = 0; u < node_count; ++u) {
    for (std::uint32_t e = edge_offsets[u]; e < edge_offsets[u + 1]; ++e) {
      const std::uint32_t v = edge_targets[e];
      if (u >= v || reciprocal_flags[e] != 1) {
        continue;
      }
      if (!(std::abs(lats[u] - lats[v]) * kMetresPerDegreeSpan >= kLongSpanM ||
            std::abs(lons[u] - lons[v]) * kMetresPerDegreeSpan >= kLongSpanM)) {
        continue;
      }
      const double min_lon = std::min(lons[u], lons[v]), max_lon = std::max(lons[u], lons[v]);
      const double min_lat = std::min(lats[u], lats[v]), max_lat = std::max(lats[u], lats[v]);
      const std::int32_t first_column = frame.column(min_lon), last_column = frame.column(max_lon);
      const std::int32_t first_row = frame.row(min_lat), last_row = frame.row(max_lat);
      const __int128 cells = range_cells(first_row, last_row, first_column, last_column);
      if (cells > kCellLimit) {
        index.items_.push_back({u, v, min_lon, min_lat, max_lon, max_lat});
        continue;
      }
      if (static_cast<std::uint64_t>(cells) > cell_entry_limit - filed) {
        return CallError::generic(kLongEdgeCellsExceeded);
      }
      filed += static_cast<std::uint64_t>(cells);
      const std::uint64_t packed = pack_edge(u, v);
      for (std::int64_t r = first_row; r <= last_row; ++r) {
        for (std::int64_t c = first_column; c <= last_column; ++c) {
          index.cells_[cell_key(static_cast<std::int32_t>(r), static_cast<std::int32_t>(c))].push_back(packed);
        }
      }
    }
  }
  return index;
}

std::uint64_t LongEdgeIndex::heap_bytes() const {
  const auto slots = static_cast<std::uint64_t>(std::floor(cells_.bucket_count() * cells_.max_load_factor()));
  std::uint64_t bytes = std::max<std::uint64_t>(slots, cells_.size()) * 33;
  for (const auto& entry : cells_) {
    bytes += 8 * static_cast<std::uint64_t>(entry.second.capacity());
  }
  return bytes + 40 * static_cast<std::uint64_t>(items_.capacity());
}

}  // namespace kesu::street
