// Street snapshot writer: node numbering, derived arrays, layout and the JSON graph reader.
#include "street_snapshot_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kesu/cch/files.h"
#include "street/long_edge_index.h"

namespace kesu::tools {
namespace {

// The header fills exactly this many bytes at the start of the file: Layout places the first array
// here, and finish pads the JSON with spaces and puts a newline in the last header byte.
constexpr std::size_t kHeaderBytes = 4096;

// The grid is anchored at the nodes' south-west corner and numbers its cells row by row, latitude
// rows first, so a node's cell is row * columns + column. The defaults are an empty grid, which is
// kept for a graph with no nodes.
struct Grid {
  double min_lat = 0, min_lon = 0, cell = 1;
  std::uint64_t rows = 0, columns = 0;

  // The cell a node is filed under: the reader's floor rule, kept inside the grid.
  std::uint64_t cell_of(double lon, double lat) const {
    // Floors a coordinate's offset in cells and clamps it to 0..count-1. Example: with a cell of
    // 0.0025 and a node 0.006 degrees above min_lat, floor(2.4) gives row 2.
    const auto clamp = [](double v, std::uint64_t count) {
      const double f = std::floor(v);
      return f <= 0 ? std::uint64_t{0} : std::min<std::uint64_t>(static_cast<std::uint64_t>(f), count - 1);
    };
    // Example: with 4 columns, row 2 and column 1 give cell 2 * 4 + 1 = 9.
    return clamp((lat - min_lat) / cell, rows) * columns + clamp((lon - min_lon) / cell, columns);
  }
};

// A grid of the nodes' bounding box that is mostly cells no street needs, past this many cells
// and this many a node, is refused rather than written: one stray node (at 0, 0, or near a
// pole, beside a city's streets) would make tens of millions of cells, the file and the memory
// of every kernel that opens it mostly empty grid. The real extracts of the tests take at most
// 25 cells a node on the usual 0.0025-degree grid (Beatty's desert roads), most under 2.
constexpr double kFreeGridCells = 1 << 22;
// Worked through grid_of: 1000 nodes may have max(4194304, 32000) = 4194304 cells, while 200000
// nodes may have 32 * 200000 = 6400000.
constexpr double kGridCellsPerNode = 32;
// Past these the cell numbers outgrow the format's 32-bit offsets or the writer's arithmetic.
constexpr double kMostGridSide = (1u << 14) * 1024.0;
// Caps the allowance from above whatever the node count: 268435456 cells, with each side at most
// 16384 * 1024 = 16777216.
constexpr double kMostGridCells = 1u << 28;

// A number as %.7g writes it, or a count in full while it is exact.
std::string number_text(double value, bool count = false) {
  char text[48];
  // 0x1p53 is 2^53, the last point below which a double holds every integer, so larger counts fall
  // back to %.7g. Example: 268435456 as a count prints in full, as a plain number "2.684355e+08".
  std::snprintf(text, sizeof text, count && value < 0x1p53 ? "%.0f" : "%.7g", value);
  return text;
}

// The node farthest from the nodes' median position (the median longitude and latitude, taken
// apart), which is where a stray node shows.
std::string farthest_node(const StreetGraphInput& g) {
  // Takes its vector by value, so nth_element reorders a copy. With an even count it returns the
  // upper of the two middle values. It needs a non-empty vector, which holds because grid_of calls
  // this only after its empty check.
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const double lon = median(g.lon), lat = median(g.lat);
  std::size_t farthest = 0;
  // Starting below any real distance makes the first node always taken; on ties the earlier node
  // stays.
  double farthest_m = -1;
  for (std::size_t i = 0; i < g.lon.size(); ++i) {
    const double m = great_circle_m(g.lon[i], g.lat[i], lon, lat);
    if (m > farthest_m) farthest = i, farthest_m = m;
  }
  // Without source ids the input index serves as the id, as in encode_street_snapshot.
  const std::int64_t source = g.source_id.empty() ? static_cast<std::int64_t>(farthest) : g.source_id[farthest];
  return "node " + std::to_string(farthest) + " (source id " + std::to_string(source) + ") at " +
         number_text(g.lon[farthest]) + ", " + number_text(g.lat[farthest]) + " lies " +
         std::to_string(static_cast<std::int64_t>(std::round(farthest_m / 1000))) + " km from the median of the nodes, " +
         number_text(lon) + ", " + number_text(lat);
}

// Sizes the grid to the bounding box of all nodes, then throws std::invalid_argument, naming the
// farthest node, when the grid is too large. Example: a latitude span of 0.006 with a cell of
// 0.0025 gives floor(2.4) + 1 = 3 rows.
Grid grid_of(const StreetGraphInput& g) {
  Grid grid;
  grid.cell = g.cell_degrees;
  if (g.lat.empty()) {
    return grid;  // no nodes, no cells
  }
  const auto [min_lat, max_lat] = std::minmax_element(g.lat.begin(), g.lat.end());
  const auto [min_lon, max_lon] = std::minmax_element(g.lon.begin(), g.lon.end());
  // Counted in floating point first: a tiny cell makes sides past any integer.
  const double rows = std::floor((*max_lat - *min_lat) / grid.cell) + 1;
  const double columns = std::floor((*max_lon - *min_lon) / grid.cell) + 1;
  const double cells = rows * columns;
  // The allowance is 32 cells a node, never less than kFreeGridCells and never more than
  // kMostGridCells.
  const double most = std::min(std::max(kFreeGridCells, kGridCellsPerNode * static_cast<double>(g.lat.size())), kMostGridCells);
  // Written as a negated <= so that an infinite count, which a tiny cell can produce, also counts
  // as too wide. The cell test below is written the same way.
  const bool too_wide = !(rows <= kMostGridSide && columns <= kMostGridSide);
  if (too_wide || !(cells <= most)) {
    throw std::invalid_argument(
        "street graph: the grid of its nodes' bounding box would be " + number_text(rows, true) + " by " +
        number_text(columns, true) + " cells of " + number_text(grid.cell) + " degrees, more than " +
        (too_wide ? number_text(kMostGridSide, true) + " a side"
                  : "the " + number_text(most, true) + " cells it may have (" + number_text(kGridCellsPerNode, true) +
                        " a node, at least " + number_text(kFreeGridCells, true) + ")") +
        ": " + farthest_node(g) + "; leave out such nodes or choose a larger cell size");
  }
  grid.min_lat = *min_lat;
  grid.min_lon = *min_lon;
  // These casts are exact: after the checks the counts are whole numbers no larger than 2^24.
  grid.rows = static_cast<std::uint64_t>(rows);
  grid.columns = static_cast<std::uint64_t>(columns);
  return grid;
}

// The kernel files each two-way edge of 160 m or more under the grid cells its box covers, and
// refuses a snapshot whose long edges cover more cells than its segments and grid pay for (a hub
// of long spokes): such a graph is refused here, by the kernel's own count, rather than written
// as a snapshot no kernel opens.
void check_long_edges(const Grid& grid, const std::vector<double>& lats, const std::vector<double>& lons,
                      const std::vector<std::uint32_t>& edge_offsets, const std::vector<std::uint32_t>& targets,
                      const std::vector<std::uint8_t>& flags, const std::vector<std::uint32_t>& spatial_offsets) {
  // The count runs over the renumbered arrays, so lats, lons, targets, flags and spatial_offsets
  // must already be in snapshot order when this is called.
  const street::LongEdgeIndex::Filing filing = street::LongEdgeIndex::count_filing(
      {grid.min_lat, grid.min_lon, grid.cell}, lats, lons, edge_offsets, targets, flags, spatial_offsets);
  if (filing.fits()) return;
  // The message names whichever limit failed: the number of covered cells when it passes
  // cell_limit, else the number of filed edges.
  const std::string what =
      filing.cells > filing.cell_limit
          ? "would cover " + number_text(static_cast<double>(filing.cells), true) + " grid cells of " +
                number_text(grid.cell) + " degrees, more than the " +
                number_text(static_cast<double>(filing.cell_limit), true) + " its segments and grid pay for"
          : "number more than the " + number_text(static_cast<double>(street::LongEdgeIndex::kMostFiledEdges), true) +
                " the kernel files";
  throw std::invalid_argument("street graph: its long edges (two-way, spanning " +
                              number_text(street::LongEdgeIndex::kLongSpanM, true) + " m or more) " + what +
                              ", and no kernel would open the snapshot (\"" + street::kLongEdgeCellsExceeded +
                              "\"); choose a larger cell size or split the long edges");
}

// Appends the arrays one after another, each on an 8-byte boundary, and records them.
class Layout {
 public:
  template <class T>
  void add(const char* name, const char* type, const std::vector<T>& values) {
    // Rounds the offset up to a multiple of 8. Example: a 3-byte Uint8Array placed at 4096 ends at
    // 4099, so the next array starts at 4104. The directory records the element count, not the
    // byte length, and the bytes are copied in the host's byte order.
    offset_ = (offset_ + 7) & ~std::uint64_t{7};
    directory_[name] = {{"type", type}, {"offset", offset_}, {"length", values.size()}};
    parts_.push_back({offset_, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T))});
    offset_ += values.size() * sizeof(T);
  }

  // Adds the directory as "arrays" after the given fields, since ordered_json keeps insertion
  // order. The dump plus its newline must fit in 4096 bytes. The buffer is offset_ long, so
  // alignment gaps between arrays stay zero bytes, and the header's unused bytes become spaces.
  std::string finish(const nlohmann::ordered_json& header_fields) {
    nlohmann::ordered_json header = header_fields;
    header["arrays"] = directory_;
    std::string text = header.dump();
    if (text.size() + 1 > kHeaderBytes) {
      throw std::invalid_argument("street graph: the snapshot header does not fit its 4096 bytes");
    }
    std::string bytes(offset_, '\0');
    std::memset(bytes.data(), ' ', kHeaderBytes);
    std::memcpy(bytes.data(), text.data(), text.size());
    bytes[kHeaderBytes - 1] = '\n';
    for (const auto& [at, data] : parts_) std::memcpy(bytes.data() + at, data.data(), data.size());
    return bytes;
  }

 private:
  // Starts past the header, so a Layout with no arrays finishes as the 4096-byte header alone.
  std::uint64_t offset_ = kHeaderBytes;
  nlohmann::ordered_json directory_ = nlohmann::ordered_json::object();
  std::vector<std::pair<std::uint64_t, std::string>> parts_;
};

}  // namespace

// Path halving: each step points x at its grandparent before moving to it, which shortens later
// searches. x must be below parent.size().
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

// Both limits are strict, so every node index and every count, up to an offset array's last entry
// m, fits the 32-bit arrays.
void check_street_graph(const StreetGraphInput& g) {
  const std::size_t n = g.lon.size();
  if (g.lat.size() != n || (!g.source_id.empty() && g.source_id.size() != n)) {
    throw std::invalid_argument("street graph: node columns differ in length");
  }
  if (n >= 0xFFFFFFFFull || g.edges.size() >= 0xFFFFFFFFull) {
    throw std::invalid_argument("street graph: too many nodes or edges");
  }
  // Written negated so that a NaN cell size fails as well.
  if (!(g.cell_degrees > 0) || !std::isfinite(g.cell_degrees)) {
    throw std::invalid_argument("street graph: the cell size must be positive");
  }
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN coordinate fails this comparison and is refused, which also keeps grid_of's arithmetic
    // finite.
    if (!(std::abs(g.lon[i]) <= 180) || !(std::abs(g.lat[i]) <= 90)) {
      throw std::invalid_argument("street graph: node " + std::to_string(i) + " lies outside the globe");
    }
  }
  for (const auto& e : g.edges) {
    // A length of zero is allowed, while a negative, NaN or infinite length is refused.
    if (e.from >= n || e.to >= n || !(e.meters >= 0) || !std::isfinite(e.meters)) {
      throw std::invalid_argument("street graph: edge " + std::to_string(e.from) + "->" + std::to_string(e.to) +
                                  " names a missing node or has a bad length");
    }
  }
}

// Union by the smaller index: the larger root is pointed at the smaller, so every root is the
// smallest node of its set. Example: edges 3-1 and then 2-3 point 3 at 1 and then 2 at 1, so all
// three get root 1. The final pass stores each node's root directly.
std::vector<std::uint32_t> component_roots(const StreetGraphInput& g) {
  std::vector<std::uint32_t> parent(g.lon.size());
  std::iota(parent.begin(), parent.end(), 0u);
  for (const auto& e : g.edges) {
    const std::uint32_t a = find_root(parent, e.from), b = find_root(parent, e.to);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  for (std::uint32_t u = 0; u < parent.size(); ++u) parent[u] = find_root(parent, u);
  return parent;
}

// Packs each ordered pair as from << 32 | to, so duplicate arcs collapse in the set. A self-loop
// u->u finds itself and gets flag 1. Example: edges 0->1 and 1->0 both get 1, while a lone 2->3
// gets 0. A forced value is cast as it is given.
std::vector<std::uint8_t> reciprocal_flags(const StreetGraphInput& g) {
  std::unordered_set<std::uint64_t> arcs;
  for (const auto& e : g.edges) arcs.insert(std::uint64_t{e.from} << 32 | e.to);
  std::vector<std::uint8_t> flags(g.edges.size());
  for (std::size_t i = 0; i < g.edges.size(); ++i) {
    const auto& e = g.edges[i];
    flags[i] = e.reciprocal >= 0 ? static_cast<std::uint8_t>(e.reciprocal)
                                 : static_cast<std::uint8_t>(arcs.count(std::uint64_t{e.to} << 32 | e.from) != 0);
  }
  return flags;
}

// The haversine formula. Clamping sqrt(h) to 1 keeps rounding near antipodal points from giving
// asin an argument past 1.
double great_circle_m(double lon_a, double lat_a, double lon_b, double lat_b) {
  constexpr double rad = 3.14159265358979323846 / 180.0;
  const double dlat = (lat_b - lat_a) * rad, dlon = (lon_b - lon_a) * rad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat_a * rad) * std::cos(lat_b * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * 6371008.8 * std::asin(std::min(1.0, std::sqrt(h)));
}

// The steps run in a fixed order: validation, grid sizing (which may throw), renumbering, forward
// edges, the long-edge check, reverse entries, components, and then layout. The forward arrays
// must exist before check_long_edges can run.
std::string encode_street_snapshot(const StreetGraphInput& g, StreetSnapshotLayout* layout) {
  check_street_graph(g);
  const auto n = static_cast<std::uint32_t>(g.lon.size());
  const auto m = static_cast<std::uint32_t>(g.edges.size());
  const Grid grid = grid_of(g);
  auto source = [&](std::uint32_t i) { return g.source_id.empty() ? std::int64_t{i} : g.source_id[i]; };

  // Nodes cell by cell, by source id within a cell.
  std::vector<std::uint64_t> cell(n);
  for (std::uint32_t i = 0; i < n; ++i) cell[i] = grid.cell_of(g.lon[i], g.lat[i]);
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // std::sort is not stable, so the final tiebreak on the input index keeps the numbering
  // deterministic when two nodes share a cell and a source id.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return cell[a] != cell[b] ? cell[a] < cell[b] : source(a) != source(b) ? source(a) < source(b) : a < b;
  });
  std::vector<std::uint32_t> node_of(n);
  // node_of inverts order: order[k] is the input node at snapshot position k, and
  // node_of[order[k]] is k.
  for (std::uint32_t k = 0; k < n; ++k) node_of[order[k]] = k;

  std::vector<double> lats(n), lons(n);
  // One entry per cell plus one. Counts go in at cell + 1 and are prefix-summed, so cell c's nodes
  // occupy positions spatial_offsets[c] to spatial_offsets[c+1] - 1, contiguous because the nodes
  // are sorted by cell. Example: cells holding 2, 0 and 3 nodes give counts 0,2,0,3 and offsets
  // 0,2,2,5.
  std::vector<std::uint32_t> spatial_offsets(grid.rows * grid.columns + 1, 0);
  for (std::uint32_t k = 0; k < n; ++k) {
    lats[k] = g.lat[order[k]];
    lons[k] = g.lon[order[k]];
    ++spatial_offsets[cell[order[k]] + 1];
  }
  std::partial_sum(spatial_offsets.begin(), spatial_offsets.end(), spatial_offsets.begin());

  // Forward edges grouped by their new source node, in input order within a node.
  std::vector<std::uint32_t> edge_offsets(std::size_t{n} + 1, 0);
  for (const auto& e : g.edges) ++edge_offsets[node_of[e.from] + 1];
  std::partial_sum(edge_offsets.begin(), edge_offsets.end(), edge_offsets.begin());
  // next holds each node's next free edge slot. Because the edges are visited in input order, a
  // node's edges keep their input order.
  std::vector<std::uint32_t> next(edge_offsets.begin(), edge_offsets.end() - 1);
  std::vector<std::uint32_t> targets(m), edge_of(m);
  std::vector<double> distances(m);
  const std::vector<std::uint8_t> input_flags = reciprocal_flags(g);
  std::vector<std::uint8_t> flags(m);
  for (std::uint32_t i = 0; i < m; ++i) {
    const auto& e = g.edges[i];
    // edge_of maps each input edge to its slot. The reciprocal flags were computed by input index
    // and move with the edge.
    const std::uint32_t slot = next[node_of[e.from]]++;
    edge_of[i] = slot;
    targets[slot] = node_of[e.to];
    distances[slot] = e.meters;
    flags[slot] = input_flags[i];
  }

  check_long_edges(grid, lats, lons, edge_offsets, targets, flags, spatial_offsets);

  // Reverse entries grouped by target, by forward position within a target.
  std::vector<std::uint32_t> reverse_offsets(std::size_t{n} + 1, 0);
  // The same counting sort is applied by target. Visiting u and then e in ascending order puts
  // each target's entries in increasing forward position. reverse_edges stores that forward
  // position, so distances[reverse_edges[j]] is the entry's length.
  for (std::uint32_t t : targets) ++reverse_offsets[t + 1];
  std::partial_sum(reverse_offsets.begin(), reverse_offsets.end(), reverse_offsets.begin());
  std::vector<std::uint32_t> reverse_next(reverse_offsets.begin(), reverse_offsets.end() - 1);
  std::vector<std::uint32_t> reverse_sources(m), reverse_edges(m);
  for (std::uint32_t u = 0; u < n; ++u) {
    for (std::uint32_t e = edge_offsets[u]; e < edge_offsets[u + 1]; ++e) {
      const std::uint32_t slot = reverse_next[targets[e]]++;
      reverse_sources[slot] = u;
      reverse_edges[slot] = e;
    }
  }

  Layout out;
  out.add("nodeLats", "Float64Array", lats);
  out.add("nodeLons", "Float64Array", lons);
  out.add("edgeDistances", "Float64Array", distances);
  out.add("edgeOffsets", "Uint32Array", edge_offsets);
  out.add("edgeTargets", "Uint32Array", targets);
  out.add("spatialOffsets", "Uint32Array", spatial_offsets);
  out.add("reverseOffsets", "Uint32Array", reverse_offsets);
  out.add("reverseSources", "Uint32Array", reverse_sources);
  out.add("reverseEdgeIndices", "Uint32Array", reverse_edges);
  if (g.components) {
    // Components of the graph with edge directions ignored, numbered by their smallest node.
    const std::vector<std::uint32_t> root = component_roots(g);
    std::vector<std::int32_t> component_of_root(n, -1), component(n);
    std::vector<double> length_km;
    for (std::uint32_t u = 0; u < n; ++u) {
      // Components are numbered in snapshot order: the first node whose root has not been seen yet
      // opens the next number, so component 0 contains snapshot node 0. component_of_root is
      // indexed by the root's input index.
      std::int32_t& c = component_of_root[root[order[u]]];
      if (c < 0) {
        c = static_cast<std::int32_t>(length_km.size());
        length_km.push_back(0);
      }
      component[u] = c;
    }
    for (std::uint32_t u = 0; u < n; ++u) {
      for (std::uint32_t e = edge_offsets[u]; e < edge_offsets[u + 1]; ++e) {
        // An edge with flag 1 adds half its length, so a two-way pair of 500 m adds 0.25 + 0.25 =
        // 0.5 km, while a one-way edge adds its full length.
        length_km[component[u]] += distances[e] / (flags[e] ? 2000.0 : 1000.0);
      }
    }
    out.add("componentByNode", "Int32Array", component);
    out.add("componentLengthKm", "Float64Array", length_km);
  }
  // The order of these add calls fixes both the file order and the directory order.
  out.add("reciprocalEdgeFlags", "Uint8Array", flags);

  // spatialNodeOrder describes the sort used above, cell first and then source id.
  nlohmann::ordered_json header = {{"magic", "kesu.street.accelerator"},
                                   {"version", 7},
                                   {"nodeCount", n},
                                   {"edgeCount", m},
                                   {"spatialMinLat", grid.min_lat},
                                   {"spatialMinLon", grid.min_lon},
                                   {"spatialCellDegrees", grid.cell},
                                   {"spatialRows", grid.rows},
                                   {"spatialColumns", grid.columns},
                                   {"spatialNodeOrder", "cell_then_source_node_id"}};
  std::string bytes = out.finish(header);
  // The layout is filled only after finish succeeds. node_of and edge_of are moved in, since
  // nothing later uses them.
  if (layout != nullptr) {
    *layout = {std::move(node_of), std::move(edge_of), n, m, bytes.size()};
  }
  return bytes;
}

StreetSnapshotLayout write_street_snapshot(const StreetGraphInput& graph, const std::string& path) {
  StreetSnapshotLayout layout;
  // The whole file is encoded in memory first, so a refused graph throws before any file is
  // staged.
  const std::string bytes = encode_street_snapshot(graph, &layout);
  cch::StagedFile staged = cch::stage_file(path, [&](cch::FileSink& sink) { sink.write(bytes.data(), bytes.size()); });
  staged.commit();
  return layout;
}

// Nodes may be arrays [lon, lat, id] or objects {lon, lat, id}, with the id optional in both. Any
// nlohmann error, such as a parse error, a missing key or a wrong type, is rethrown as
// std::invalid_argument.
StreetGraphInput street_graph_from_json(const std::string& text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    StreetGraphInput g;
    for (const auto& node : doc.at("nodes")) {
      if (node.is_array()) {
        g.lon.push_back(node.at(0).get<double>());
        g.lat.push_back(node.at(1).get<double>());
        // An id is pushed only when one is present, which is what the count check below relies on.
        if (node.size() > 2) g.source_id.push_back(node.at(2).get<std::int64_t>());
      } else {
        g.lon.push_back(node.at("lon").get<double>());
        g.lat.push_back(node.at("lat").get<double>());
        if (node.contains("id")) g.source_id.push_back(node.at("id").get<std::int64_t>());
      }
    }
    if (!g.source_id.empty() && g.source_id.size() != g.lon.size()) {
      throw std::invalid_argument("street graph: give every node an id or none");
    }
    // [from, to], [from, to, metres] or [from, to, metres, flag]; a missing length is the
    // great-circle length of the segment.
    auto edge_of = [&](const nlohmann::json& e) {
      StreetGraphInput::Edge edge;
      edge.from = e.at(0).get<std::uint32_t>();
      edge.to = e.at(1).get<std::uint32_t>();
      // Checked here, before great_circle_m reads the endpoints' coordinates.
      if (edge.from >= g.lon.size() || edge.to >= g.lon.size()) {
        throw std::invalid_argument("street graph: an edge names a missing node");
      }
      // A null third element also means the computed length. Example: [0, 1, null, 1] gets the
      // great-circle length and a forced flag of 1.
      edge.meters = e.size() > 2 && !e.at(2).is_null()
                        ? e.at(2).get<double>()
                        : great_circle_m(g.lon[edge.from], g.lat[edge.from], g.lon[edge.to], g.lat[edge.to]);
      if (e.size() > 3) edge.reciprocal = e.at(3).get<int>();
      return edge;
    };
    if (doc.contains("edges")) {
      for (const auto& e : doc.at("edges")) g.edges.push_back(edge_of(e));
    }
    if (doc.contains("twoWay")) {
      for (const auto& e : doc.at("twoWay")) {
        StreetGraphInput::Edge edge = edge_of(e);
        g.edges.push_back(edge);
        // The reversed copy keeps the same length and the same forced flag. twoWay pairs are
        // appended after all the plain edges.
        std::swap(edge.from, edge.to);
        g.edges.push_back(edge);
      }
    }
    // When these keys are absent, the defaults of 0.0025 degrees and true stay.
    if (doc.contains("cellDegrees")) g.cell_degrees = doc.at("cellDegrees").get<double>();
    if (doc.contains("components")) g.components = doc.at("components").get<bool>();
    return g;
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("street graph: ") + e.what());
  }
}

}  // namespace kesu::tools
