// The steps the OpenStreetMap readers share: reading the ways with node locations (in one pass,
// or two for a file whose ways come before their nodes; of nodes sharing an id, the first),
// cutting ways at unusable nodes, numbering way nodes, and gathering arcs into a CSR graph.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <osmium/handler.hpp>
#include <osmium/io/pbf_input.hpp>
#include <osmium/io/xml_input.hpp>
#include <osmium/visitor.hpp>
#include <protozero/exception.hpp>

#include "input_file.h"
#include "osm_format.h"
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

  // Adds the usable parts of a way: numbers their nodes on first sight and calls
  // `segment(u, v, metres)` for each segment between two distinct nodes, in way order. A way is
  // cut at every node the extract lacks or holds without a usable position; a part without a
  // segment is left out, and the way counts as cut, or dropped when no part is left.
  template <class Segment>
  void add_way(const osmium::WayNodeList& nodes, Segment&& segment) {
    const auto usable = [](const osmium::NodeRef& ref) { return ref.ref() >= 0 && ref.location().valid(); };
    if (std::all_of(nodes.begin(), nodes.end(), usable)) {
      add_part(nodes.begin(), nodes.end(), segment);
      return;
    }
    bool kept = false;
    const osmium::NodeRef* start = nodes.begin();
    for (const osmium::NodeRef* it = nodes.begin();; ++it) {
      if (it != nodes.end() && usable(*it)) continue;
      const bool has_segment = std::adjacent_find(start, it, [](const osmium::NodeRef& a, const osmium::NodeRef& b) {
                                 return a.ref() != b.ref();
                               }) != it;
      if (has_segment) add_part(start, it, segment);
      kept = kept || has_segment;
      if (it == nodes.end()) break;
      // A node the file holds has a defined position even when it is out of range.
      ++(it->ref() < 0 || it->location().is_defined() ? graph_.cuts.invalid_node_refs : graph_.cuts.missing_node_refs);
      start = it + 1;
    }
    ++(kept ? graph_.cuts.ways_cut : graph_.cuts.ways_dropped);
  }

  // Arcs grouped by tail, in the order they were added within each tail; `duplicate_nodes` is
  // what the read of the node positions counted.
  OsmGraph finish(std::uint64_t duplicate_nodes) && {
    OsmGraph graph = std::move(graph_);
    graph.cuts.duplicate_nodes = duplicate_nodes;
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
  template <class Segment>
  void add_part(const osmium::NodeRef* first, const osmium::NodeRef* last, Segment& segment) {
    std::uint32_t prev = 0;
    const osmium::NodeRef* prev_ref = nullptr;
    for (const osmium::NodeRef* ref = first; ref != last; ++ref) {
      const std::uint32_t v = node_of(*ref);
      if (prev_ref != nullptr && prev_ref->ref() != ref->ref()) {
        segment(prev, v, segment_m(prev_ref->location(), ref->location()));
      }
      prev = v;
      prev_ref = ref;
    }
  }

  std::unordered_map<std::int64_t, std::uint32_t> node_index_;
  OsmGraph graph_;
  std::vector<std::uint32_t> tail_, head_, weight_;
  std::vector<double> metres_, seconds_;
};

// What is wrong with `path`, for a failure to read it: corrupt data named as such, a failure to
// open by its system message.
inline std::string osm_read_error(const std::string& path, const std::exception& e) {
  std::string what = e.what();
  if (dynamic_cast<const protozero::end_of_buffer_exception*>(&e)) {
    what = "corrupt PBF data: a field runs past the end of its block";
  } else if (dynamic_cast<const protozero::varint_too_long_exception*>(&e)) {
    what = "corrupt PBF data: a number runs past ten bytes";
  } else if (dynamic_cast<const protozero::exception*>(&e)) {
    what = "corrupt PBF data: a field of a block is malformed (" + what + ")";
  } else if (dynamic_cast<const osmium::pbf_error*>(&e)) {
    // A file cut short, as a download not yet done is, ends so.
    const bool ends = what.find("EOF") != std::string::npos;
    what = ends ? "the file ends inside a block (it may be cut short: is it still being written?)"
                : what.substr(what.starts_with("PBF error: ") ? 11 : 0);
    what = "corrupt PBF data: " + what;
  } else if (what.starts_with("failed to uncompress data")) {
    what = "corrupt PBF data: a block does not inflate (" + what.substr(what.find(':') + 2) + ")";
  } else if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    what = system->code().message();
  }
  return path + ": " + what;
}

namespace osm_reading {

struct WaysBeforeNodes {};  // stops a one-pass read at the first node after a way

struct SortCheck : osmium::handler::Handler {
  bool way_seen = false;
  void node(const osmium::Node&) const {
    if (way_seen) throw WaysBeforeNodes{};
  }
  void way(const osmium::Way&) { way_seen = true; }
};

// The positions of the file's nodes, given to the node refs of each way. Of nodes sharing an id
// (as extracts merged carelessly have, not always at one position) the first in the file is
// used, whether the file is sorted or not, and the others are counted. Nodes with a negative id
// are not kept: a way cuts at such a ref whatever its position.
class FirstNodeLocations : public osmium::handler::Handler {
 public:
  void node(const osmium::Node& node) {
    if (node.id() < 0) return;
    nodes_.push_back({node.positive_id(), node.location()});
    settled_ = false;
  }

  void way(osmium::Way& way) {
    if (!settled_) settle();
    for (osmium::NodeRef& ref : way.nodes()) {
      ref.set_location(location(ref.ref()));
    }
  }

  std::uint64_t duplicates() {
    if (!settled_) settle();
    return duplicates_;
  }

 private:
  struct Entry {
    osmium::unsigned_object_id_type id;
    osmium::Location location;
  };

  // Orders the nodes by id, those sharing one in file order, and keeps the first of each id.
  void settle() {
    const auto by_id = [](const Entry& a, const Entry& b) { return a.id < b.id; };
    if (!std::is_sorted(nodes_.begin(), nodes_.end(), by_id)) {
      std::stable_sort(nodes_.begin(), nodes_.end(), by_id);
    }
    const auto kept = std::unique(nodes_.begin(), nodes_.end(), [](const Entry& a, const Entry& b) { return a.id == b.id; });
    duplicates_ += static_cast<std::uint64_t>(nodes_.end() - kept);
    nodes_.erase(kept, nodes_.end());
    settled_ = true;
  }

  // Undefined for a node the file lacks.
  osmium::Location location(osmium::object_id_type id) const {
    if (id < 0) return osmium::Location{};
    const auto key = static_cast<osmium::unsigned_object_id_type>(id);
    const auto it = std::lower_bound(nodes_.begin(), nodes_.end(), key,
                                     [](const Entry& entry, osmium::unsigned_object_id_type k) { return entry.id < k; });
    return it != nodes_.end() && it->id == key ? it->location : osmium::Location{};
  }

  std::vector<Entry> nodes_;
  bool settled_ = true;
  std::uint64_t duplicates_ = 0;
};

// The extract at `path`, to be read through the descriptor `file` holds (the reader opens what it
// is given by name itself), as PBF or XML by its first bytes whatever its name (osm_format.h).
// Anything else is refused naming the file and what to prepare from.
inline osmium::io::File osm_input(const std::string& path, const RegularFile& file) {
  const OsmFormat format = osm_format(path, file);
  if (format == OsmFormat::none) {
    throw std::runtime_error(path + " is not an OpenStreetMap extract (neither PBF nor XML by its first bytes): "
                             "prepare from the city's .osm.pbf extract");
  }
  osmium::io::File input{descriptor_name(file), format == OsmFormat::pbf ? "pbf" : "xml"};
  try {
    input.check();
    osmium::io::detail::ParserFactory::instance().get_creator_function(input);
  } catch (const std::exception& e) {
    throw std::runtime_error(osm_read_error(path, e));
  }
  return input;
}

// One read of `input` (the extract at `path`) through `handlers`; a failure names the file.
template <class... Handlers>
void read_pass(const std::string& path, const osmium::io::File& input, osmium::osm_entity_bits::type entities,
               Handlers&... handlers) {
  try {
    osmium::io::Reader reader{input, entities};
    osmium::apply(reader, handlers...);
    reader.close();
  } catch (const std::exception& e) {
    throw std::runtime_error(osm_read_error(path, e));
  }
}

// A handler's second read of the ways: its way_again().
template <class Reader>
struct WaysAgain : osmium::handler::Handler {
  Reader& reader;
  explicit WaysAgain(Reader& r) : reader(r) {}
  void way(const osmium::Way& way) { reader.way_again(way); }
};

}  // namespace osm_reading

// Streams the ways of `path` into a copy of `blank` (a handler with a `builder`), with way node
// locations filled in (left undefined where the extract lacks a node), and returns the graph
// that copy built; with `done`, the copy that read the whole file is moved there, for what else
// it gathered. A file whose nodes come first is read once; at the first node after a way that
// read stops, and the file is read in two passes (every node location, then the ways) into a
// fresh copy. A handler whose reads_relations() says so is given the relations in the read of
// the ways, and one whose wants_ways_again() then says so reads the ways once more through its
// way_again() (the ways a relation after them names). Only a regular file is read (see
// input_file.h), each pass the one opened at the start, and refused once read where it changed
// meanwhile (check_unchanged). Throws std::runtime_error naming the file when it cannot be read,
// or is empty.
template <class Handler>
OsmGraph read_osm_graph(const std::string& path, const Handler& blank, Handler* done = nullptr) {
  using namespace osm_reading;
  const RegularFile file = open_input_file(path);
  // The reader takes an empty file for a block without data; a writer that has cut the file to
  // nothing and not yet written it leaves one so.
  if (file.info.st_size == 0) throw std::runtime_error(path + ": the extract is empty (0 bytes: is it still being written?)");
  const osmium::io::File input = osm_input(path, file);
  auto ways = osmium::osm_entity_bits::way;
  if constexpr (requires { blank.reads_relations(); }) {
    if (blank.reads_relations()) ways = ways | osmium::osm_entity_bits::relation;
  }
  const auto finish = [&](Handler& handler, FirstNodeLocations& locations) {
    if constexpr (requires { handler.wants_ways_again(); }) {
      if (handler.wants_ways_again()) {
        WaysAgain<Handler> again(handler);
        read_pass(path, input, osmium::osm_entity_bits::way, locations, again);
      }
    }
    check_unchanged(path, file);
    OsmGraph graph = std::move(handler.builder).finish(locations.duplicates());
    if (done != nullptr) *done = std::move(handler);
    return graph;
  };
  {
    FirstNodeLocations locations;
    SortCheck order;
    Handler handler = blank;
    try {
      read_pass(path, input, osmium::osm_entity_bits::node | ways, order, locations, handler);
      return finish(handler, locations);
    } catch (const WaysBeforeNodes&) {
    }
  }
  FirstNodeLocations locations;
  read_pass(path, input, osmium::osm_entity_bits::node, locations);
  Handler handler = blank;
  read_pass(path, input, ways, locations, handler);
  return finish(handler, locations);
}

}  // namespace kesu::tools
