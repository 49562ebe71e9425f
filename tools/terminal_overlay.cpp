/*
 * Builds a terminal access file that lays an extract's footways over the street snapshot of its
 * other walkable ways. read_terminal_overlay_source reads the extract twice: once as the walking
 * graph without footways, turned into a StreetGraphInput, and once through FootwayCollector for
 * the footways alone. terminal_overlay_json must be given the layout returned when those streets
 * were written. It turns each footway node whose OSM id is a street source id into a twin of that
 * snapshot node and copies the footway arcs of nonzero weight. terminal_access_file_json then
 * serializes the result.
 */
#include "terminal_overlay.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "osm_graph_builder.h"

namespace kesu::tools {
namespace {

struct FootwayCollector : osmium::handler::Handler {
  OsmGraphBuilder builder;

  void way(const osmium::Way& way) {
    const osmium::TagList& tags = way.tags();
    // Only highway=footway ways are taken, and those tagged foot=no or foot=private are skipped.
    if (!tag_equals(tags["highway"], {"footway"}) || tag_equals(tags["foot"], {"no", "private"})) return;
    builder.add_way(way.nodes(), [&](std::uint32_t u, std::uint32_t v, double metres) {
      // Each segment gives arcs in both directions, with one weight in distance units.
      const std::uint32_t w = arc_weight(metres * kDistanceUnitsPerMeter);
      builder.add_arc(u, v, w);
      builder.add_arc(v, u, w);
    });
  }
};

WalkingGraph read_footways(const std::string& path) {
  return read_osm_graph(path, FootwayCollector{});
}

}  // namespace

TerminalOverlaySource read_terminal_overlay_source(const std::string& path) {
  return {street_graph_from_walking(read_walking_graph(path, HighwayFilter::walkable_without_footways)),
          read_footways(path)};
}

std::string terminal_overlay_json(const TerminalOverlaySource& source, const StreetSnapshotLayout& layout,
                                  std::uint64_t components, TerminalOverlaySummary* summary) {
  // With duplicate source ids, emplace keeps the first one. With no source ids the map stays empty
  // and no node becomes a twin.
  std::unordered_map<std::int64_t, std::uint32_t> street_node;  // OSM id -> snapshot node
  for (std::size_t i = 0; i < source.streets.source_id.size(); ++i) {
    street_node.emplace(source.streets.source_id[i], layout.node_of_input[i]);
  }
  const WalkingGraph& f = source.footways;
  TerminalOverlaySummary s;
  // 0xFFFFFFFF marks an overlay-only node, one without a street twin.
  std::vector<std::uint32_t> twins(f.lon.size(), 0xFFFFFFFF);
  for (std::size_t i = 0; i < f.lon.size(); ++i) {
    if (auto it = street_node.find(f.osm_id[i]); it != street_node.end()) {
      twins[i] = it->second;
      ++s.twins;
    }
  }
  access::TerminalAccessFile file;
  file.schema_version = access::kTerminalAccessSchema;
  file.public_node_count = layout.node_count;
  file.public_edge_count = layout.edge_count;
  file.node_lons = f.lon;
  file.node_lats = f.lat;
  file.public_nodes = std::move(twins);
  for (std::uint32_t u = 0; u + 1 < f.first_out.size(); ++u) {
    for (std::uint32_t a = f.first_out[u]; a < f.first_out[u + 1]; ++a) {
      if (f.weight[a] == 0) continue;  // two nodes at one location
      file.edge_sources.push_back(u);
      file.edge_targets.push_back(f.head[a]);
      // Dividing converts the weight back to metres.
      file.edge_distances_m.push_back(f.weight[a] / kDistanceUnitsPerMeter);
    }
  }
  // Boundary components are numbered 0 to components - 1, one for each component of the snapshot.
  for (std::uint64_t c = 0; c < components; ++c) file.boundary_components.push_back(static_cast<std::uint32_t>(c));
  s.overlay_nodes = f.lon.size();
  s.overlay_edges = file.edge_sources.size();
  s.boundary_components = components;
  if (summary != nullptr) *summary = s;
  return terminal_access_file_json(file);
}

std::string terminal_access_file_json(const access::TerminalAccessFile& f) {
  return nlohmann::json{{"schemaVersion", f.schema_version},
                        {"publicNodeCount", f.public_node_count},
                        {"publicEdgeCount", f.public_edge_count},
                        {"nodeLons", f.node_lons},
                        {"nodeLats", f.node_lats},
                        {"publicNodes", f.public_nodes},
                        {"edgeSources", f.edge_sources},
                        {"edgeTargets", f.edge_targets},
                        {"edgeDistancesM", f.edge_distances_m},
                        {"boundaryComponents", f.boundary_components}}
      .dump();
}

}  // namespace kesu::tools
