// The steps both OpenStreetMap readers share: reading the ways with node locations, numbering
// way nodes, and gathering arcs into a CSR graph.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include <osmium/handler.hpp>
#include <osmium/handler/node_locations_for_ways.hpp>
#include <osmium/index/map/flex_mem.hpp>
#include <osmium/io/pbf_input.hpp>
#include <osmium/visitor.hpp>

#include "osm_graph.h"

namespace kesu::tools {

// Whether a tag value (null when the tag is absent) is one of the candidates.
inline bool tag_equals(const char* value, std::initializer_list<const char*> candidates) {
  return value != nullptr && std::any_of(candidates.begin(), candidates.end(),
                                         [&](const char* c) { return std::strcmp(value, c) == 0; });
}

// Great-circle length of a segment in metres.
inline double segment_m(const osmium::Location& a, const osmium::Location& b) {
  constexpr double kEarthRadiusM = 6371008.8;
  constexpr double rad = 3.14159265358979323846 / 180.0;
  const double dlat = (b.lat() - a.lat()) * rad, dlon = (b.lon() - a.lon()) * rad;
  const double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(a.lat() * rad) * std::cos(b.lat() * rad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(h)));
}

// A rounded weight, capped below the kernel's unreachable value.
inline std::uint32_t arc_weight(double units) {
  const double rounded = std::round(units);
  return rounded >= 0x7ffffffe ? 0x7ffffffe : static_cast<std::uint32_t>(rounded);
}

// Gathers nodes and arcs while the ways stream past, then lays the arcs out as CSR.
class OsmGraphBuilder {
 public:
  // The graph node of a way node, numbered on first sight.
  std::uint32_t node_of(const osmium::NodeRef& ref) {
    auto [it, inserted] = node_index_.emplace(ref.ref(), static_cast<std::uint32_t>(graph_.lon.size()));
    if (inserted) {
      graph_.lon.push_back(ref.location().lon());
      graph_.lat.push_back(ref.location().lat());
      graph_.osm_id.push_back(ref.ref());
    }
    return it->second;
  }

  void add_arc(std::uint32_t from, std::uint32_t to, std::uint32_t w) {
    tail_.push_back(from);
    head_.push_back(to);
    weight_.push_back(w);
  }

  // The same with the arc's unrounded length and time; a graph uses one form for every arc.
  void add_arc(std::uint32_t from, std::uint32_t to, std::uint32_t w, double metres, double seconds) {
    add_arc(from, to, w);
    metres_.push_back(metres);
    seconds_.push_back(seconds);
  }

  // Arcs grouped by tail, in the order they were added within each tail.
  OsmGraph finish() && {
    OsmGraph graph = std::move(graph_);
    const std::uint32_t n = static_cast<std::uint32_t>(graph.lon.size());
    graph.first_out.assign(static_cast<std::size_t>(n) + 1, 0);
    for (std::uint32_t t : tail_) {
      ++graph.first_out[t + 1];
    }
    for (std::uint32_t x = 0; x < n; ++x) {
      graph.first_out[x + 1] += graph.first_out[x];
    }
    graph.head.resize(tail_.size());
    graph.weight.resize(tail_.size());
    graph.metres.resize(metres_.size());
    graph.seconds.resize(seconds_.size());
    std::vector<std::uint32_t> next(graph.first_out.begin(), graph.first_out.end() - 1);
    for (std::size_t a = 0; a < tail_.size(); ++a) {
      const std::uint32_t slot = next[tail_[a]]++;
      graph.head[slot] = head_[a];
      graph.weight[slot] = weight_[a];
      if (!metres_.empty()) {
        graph.metres[slot] = metres_[a];
        graph.seconds[slot] = seconds_[a];
      }
    }
    return graph;
  }

 private:
  std::unordered_map<std::int64_t, std::uint32_t> node_index_;
  OsmGraph graph_;
  std::vector<std::uint32_t> tail_, head_, weight_;
  std::vector<double> metres_, seconds_;
};

// Streams the nodes and ways of `path` into `handler`, with way node locations filled in
// (left invalid where a node is missing). Throws std::runtime_error when the file cannot be read.
template <class Handler>
void read_ways_with_locations(const std::string& path, Handler& handler) {
  using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
  Index index;
  osmium::handler::NodeLocationsForWays<Index> locations{index};
  locations.ignore_errors();
  osmium::io::Reader reader{path, osmium::osm_entity_bits::node | osmium::osm_entity_bits::way};
  osmium::apply(reader, locations, handler);
  reader.close();
}

// The same for files whose ways may come before their nodes (not sorted by type, then id):
// every node location is read in a first pass, the ways in a second one.
template <class Handler>
void read_ways_with_locations_two_pass(const std::string& path, Handler& handler) {
  using Index = osmium::index::map::FlexMem<osmium::unsigned_object_id_type, osmium::Location>;
  Index index;
  osmium::handler::NodeLocationsForWays<Index> locations{index};
  locations.ignore_errors();
  {
    osmium::io::Reader nodes{path, osmium::osm_entity_bits::node};
    osmium::apply(nodes, locations);
    nodes.close();
  }
  osmium::io::Reader ways{path, osmium::osm_entity_bits::way};
  osmium::apply(ways, locations, handler);
  ways.close();
}

// True when every node of the way has a location; a way with a missing node is skipped whole.
inline bool all_located(const osmium::WayNodeList& nodes) {
  return std::all_of(nodes.begin(), nodes.end(), [](const osmium::NodeRef& ref) { return ref.location().valid(); });
}

}  // namespace kesu::tools
