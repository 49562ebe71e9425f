// Building a terminal access graph from its file: every check runs before anything is kept, and
// the tables the searches read (twins both ways, adjacency both ways, boundary flags, the cell
// grid) are laid out once as flat arrays.
#include "access/terminal_access.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "common/hash_seed.h"
#include "common/regular_file.h"
#include "json/strict_json.h"

namespace kesu::access {

using street::assign_terminal_node_ids;
using street::kNoTerminalNode;
using street::kTerminalCellDegrees;
using street::terminal_cell_key;
using street::TerminalAccessGraph;
using street::TerminalCellKeyHash;
using street::TerminalCellRange;
using street::TerminalEdge;

namespace {

// Messages shared by several checks, so the error does not say which node, edge or field failed.
constexpr const char* kDimensionsDiffer = "Terminal access graph dimensions or public graph identity differ.";
constexpr const char* kNodeInvalid = "Terminal access node is invalid or does not match its public node.";
constexpr const char* kEdgeInvalid = "Terminal access edge is invalid.";
// An overlay node's twin must lie within this many degrees of the public node in both longitude
// and latitude.
constexpr double kTwinToleranceDegrees = 1e-10;

// p and q are the snapshot's public node and edge counts, c its component count. The two
// subtractions keep p + n and q + e within 0xFFFFFFFF without overflowing. Every boundary
// component must index below c, so the flag writes in build_terminal_access_graph stay in range.
bool dimensions_match(const TerminalAccessFile& f, std::uint64_t p, std::uint64_t q, std::size_t c) {
  const std::uint64_t n = f.node_lons.size(), e = f.edge_sources.size();
  return f.schema_version == kTerminalAccessSchema && f.public_node_count == p && f.public_edge_count == q &&
         n <= 0xFFFFFFFFull - p && f.node_lats.size() == n && f.public_nodes.size() == n &&
         f.edge_targets.size() == e && f.edge_distances_m.size() == e && e <= 0xFFFFFFFFull - q &&
         !f.boundary_components.empty() &&
         std::all_of(f.boundary_components.begin(), f.boundary_components.end(),
                     [&](std::uint32_t b) { return b < c; });
}

// Offsets and entries of one adjacency direction: entries grouped by `key`, file order kept.
void group_edges(std::uint32_t nodes, std::span<const std::uint32_t> key, std::span<const std::uint32_t> other,
                 std::span<const double> distances, std::vector<std::uint32_t>& offsets,
                 std::vector<TerminalEdge>& entries) {
  // Counting each key at k + 1 and then taking prefix sums turns counts into start offsets.
  // Example with 3 nodes and keys {2, 0, 2}: counts [0,1,0,2] become [0,1,1,3], so node 0 owns
  // entries [0,1), node 1 none, node 2 [1,3). Every key must be below `nodes`; the edge check runs
  // before either call.
  offsets.assign(static_cast<std::size_t>(nodes) + 1, 0);
  for (std::uint32_t k : key) ++offsets[k + 1];
  std::partial_sum(offsets.begin(), offsets.end(), offsets.begin());
  entries.resize(key.size());
  // One write cursor per node, starting at its offset; edges are placed in file order, so a node's
  // entries keep that order, and each entry records its file position e.
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  for (std::size_t e = 0; e < key.size(); ++e) {
    entries[next[key[e]]++] = {distances[e], other[e], static_cast<std::uint32_t>(e)};
  }
}

// Per out-adjacency entry, whether some edge runs from its target back to its source: each
// node stamps the sources of its in-edges, then looks its out-edges' targets up.
std::vector<std::uint8_t> two_way_flags(std::span<const std::uint32_t> out_offsets,
                                        std::span<const TerminalEdge> out_edges,
                                        std::span<const std::uint32_t> in_offsets,
                                        std::span<const TerminalEdge> in_edges) {
  // Stamping u + 1 rather than a flag means no clearing between nodes: a stale stamp holds another
  // node's value and never matches. A self-loop u -> u stamps u itself, so it is flagged two-way.
  std::vector<std::uint32_t> stamp(out_offsets.size(), 0);  // u + 1 at v: an edge v -> u exists
  std::vector<std::uint8_t> flags(out_edges.size());
  for (std::uint32_t u = 0; u + 1 < out_offsets.size(); ++u) {
    for (std::uint32_t j = in_offsets[u]; j < in_offsets[u + 1]; ++j) stamp[in_edges[j].node] = u + 1;
    for (std::uint32_t j = out_offsets[u]; j < out_offsets[u + 1]; ++j) flags[j] = stamp[out_edges[j].node] == u + 1;
  }
  return flags;
}

// "Cannot open terminal access graph: " and why a file beyond the limit is not read; `size` is
// its length when fstat told it.
std::string beyond_limit(std::optional<std::uint64_t> size) {
  // With a known size the text reads, for example, "the file holds 70000000 bytes, more than the
  // 67108864 bytes (64 MiB) a terminal access file may hold".
  const std::string holds = size ? std::to_string(*size) + " bytes, more than" : std::string("more than");
  return "the file holds " + holds + " the " + std::to_string(kMaxTerminalAccessFileBytes) + " bytes (" +
         std::to_string(kMaxTerminalAccessFileBytes >> 20) + " MiB) a terminal access file may hold";
}

// The file in pieces, pulled as the parser reaches them. A file that grows beyond the limit
// while it is read is caught at the limit.
class FileText final : public json::ParseText {
 public:
  explicit FileText(const RegularFile& file) : file_(file) {}
  // Why the pulling stopped before the end of the file, or empty.
  const std::string& failure() const { return failure_; }

 protected:
  bool pull(std::string& buffer) override {
    constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
    // Room runs one byte past the limit, so a file that grew beyond it yields an extra byte and is
    // refused instead of being parsed as a cut-off text. Each pull adds at most 1 MiB.
    const std::uint64_t room = kMaxTerminalAccessFileBytes + 1 - buffer.size();
    FileOpenError error;
    const std::ptrdiff_t n = append_file_bytes(file_, buffer.size(), std::min(kPieceBytes, room), buffer, error);
    if (n < 0) {
      failure_ = error.text;
      return false;
    }
    if (buffer.size() > kMaxTerminalAccessFileBytes) {
      failure_ = beyond_limit(std::nullopt);
      return false;
    }
    // Zero bytes means end of file with no failure set, so the parser's own result decides.
    return n > 0;
  }

 private:
  const RegularFile& file_;
  std::string failure_;
};

// Flooring rather than truncating puts a coordinate just below zero into cell -1, not into cell 0
// with the points just above zero.
std::int32_t cell_row(double lat) { return street::floor_to_i32(lat / kTerminalCellDegrees); }
std::int32_t cell_column(double lon) { return street::floor_to_i32(lon / kTerminalCellDegrees); }

}  // namespace

// Open, then the version check, then the size check, all before any byte is read; only then is the
// text parsed and the graph built.
Result<std::shared_ptr<const TerminalAccessGraph>> load_terminal_access_graph(const street::StreetSnapshot& snapshot,
                                                                              const std::string& path,
                                                                              const street::FileIdentity* expected) {
  RegularFile file;
  FileOpenError error;
  if (!open_regular_file(path, file, error)) {
    return CallError::system("Cannot open terminal access graph: " + error.text, error.os_error);
  }
  if (expected != nullptr && !street::describes_same_version(*expected, file.info)) {
    return CallError::generic("Cannot open terminal access graph: file changed while loading");
  }
  // The size fstat reported is checked first so an oversized file is refused unread; growth during
  // the read is caught by FileText.
  if (static_cast<std::uint64_t>(file.info.st_size) > kMaxTerminalAccessFileBytes) {
    return CallError::generic("Cannot open terminal access graph: " + beyond_limit(static_cast<std::uint64_t>(file.info.st_size)));
  }
  FileText text(file);
  auto parsed = parse_terminal_access_file(text);
  // A read that failed, or a file grown beyond the limit, ends the text early: that is the fault.
  if (!text.failure().empty()) {
    return CallError::generic("Cannot open terminal access graph: " + text.failure());
  }
  if (!parsed.ok()) {
    return CallError::generic("Invalid terminal access graph: " + parsed.error().message);
  }
  return build_terminal_access_graph(snapshot, std::move(parsed).value());
}

// Every check on dimensions, nodes, twins and edges finishes before any table is grouped, and the
// file's columns are moved in only at the end, so an error returns with the partly built graph
// discarded.
Result<std::shared_ptr<const TerminalAccessGraph>> build_terminal_access_graph(const street::StreetSnapshot& snapshot,
                                                                               TerminalAccessFile file) {
  auto component_lengths = street::float64_array_view(snapshot, "componentLengthKm");
  if (!component_lengths.ok()) return std::move(component_lengths).error();
  const std::uint32_t p = snapshot.node_count(), q = snapshot.edge_count();
  const std::size_t c = component_lengths->size();
  if (!dimensions_match(file, p, q, c)) {
    return CallError::generic(kDimensionsDiffer);
  }
  const auto n = static_cast<std::uint32_t>(file.node_lons.size());

  auto graph = std::make_shared<TerminalAccessGraph>();
  graph->public_node_count = p;
  graph->public_edge_count = q;
  // Maps a public node to its overlay twin, kNoTerminalNode when it has none; the twin check also
  // reads it to refuse a public node claimed twice.
  graph->overlay_by_public_node.assign(p, kNoTerminalNode);

  auto public_lons = street::float64_array_view(snapshot, "nodeLons");
  if (!public_lons.ok()) return std::move(public_lons).error();
  auto public_lats = street::float64_array_view(snapshot, "nodeLats");
  if (!public_lats.ok()) return std::move(public_lats).error();
  for (std::uint32_t i = 0; i < n; ++i) {
    const double lon = file.node_lons[i], lat = file.node_lats[i];
    // Non-finite or out-of-range coordinates are refused.
    if (!std::isfinite(lon) || !std::isfinite(lat) || std::abs(lat) > 90 || std::abs(lon) > 180) {
      return CallError::generic(kNodeInvalid);
    }
    const std::uint32_t twin = file.public_nodes[i];
    if (twin != kNoTerminalNode) {
      // A twin must be a valid public index, match that node's coordinates within tolerance and
      // not already be taken, which keeps the map one-to-one.
      if (twin >= p || std::abs((*public_lons)[twin] - lon) > kTwinToleranceDegrees ||
          std::abs((*public_lats)[twin] - lat) > kTwinToleranceDegrees ||
          graph->overlay_by_public_node[twin] != kNoTerminalNode) {
        return CallError::generic(kNodeInvalid);
      }
      graph->overlay_by_public_node[twin] = i;
    }
  }

  // Endpoints are checked here because group_edges indexes offsets by source and target without
  // bounds checks. Distances must be finite and strictly positive.
  for (std::size_t e = 0; e < file.edge_sources.size(); ++e) {
    const double d = file.edge_distances_m[e];
    if (file.edge_sources[e] >= n || file.edge_targets[e] >= n || !std::isfinite(d) || !(d > 0)) {
      return CallError::generic(kEdgeInvalid);
    }
  }
  group_edges(n, file.edge_sources, file.edge_targets, file.edge_distances_m, graph->out_offsets, graph->out_edges);
  // The same grouping with source and target swapped: entries grouped by target, each entry's node
  // being the source.
  group_edges(n, file.edge_targets, file.edge_sources, file.edge_distances_m, graph->in_offsets, graph->in_edges);
  // Needs both adjacency directions built first.
  graph->out_two_way = two_way_flags(graph->out_offsets, graph->out_edges, graph->in_offsets, graph->in_edges);

  graph->boundary_flags.assign(c, 0);
  // One byte per snapshot component; a component listed twice just sets its flag again.
  for (std::uint32_t b : file.boundary_components) graph->boundary_flags[b] = 1;

  graph->edge_target_nodes = assign_terminal_node_ids(file.edge_targets, file.public_nodes, p);

  // The cell grid: overlay indices ordered by cell (stable, so ascending within one).
  std::vector<std::uint64_t> keys(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    keys[i] = terminal_cell_key(cell_row(file.node_lats[i]), cell_column(file.node_lons[i]));
  }
  graph->cell_nodes.resize(n);
  std::iota(graph->cell_nodes.begin(), graph->cell_nodes.end(), 0u);
  std::stable_sort(graph->cell_nodes.begin(), graph->cell_nodes.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  graph->cells = decltype(graph->cells)(0, TerminalCellKeyHash{random_hash_seed()});
  // Each run of equal keys in sorted order becomes one range into cell_nodes. Example: sorted keys
  // [A, A, B] give A -> [0,2) and B -> [2,3).
  for (std::uint32_t begin = 0; begin < n;) {
    const std::uint64_t key = keys[graph->cell_nodes[begin]];
    std::uint32_t end = begin + 1;
    while (end < n && keys[graph->cell_nodes[end]] == key) ++end;
    graph->cells.emplace(key, TerminalCellRange{begin, end});
    begin = end;
  }

  graph->overlay_lons = std::move(file.node_lons);
  graph->overlay_lats = std::move(file.node_lats);
  graph->public_nodes = std::move(file.public_nodes);
  graph->edge_distances_m = std::move(file.edge_distances_m);
  return std::shared_ptr<const TerminalAccessGraph>(std::move(graph));
}

}  // namespace kesu::access
