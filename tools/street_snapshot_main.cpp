// kesu_street_snapshot: writes a street accelerator snapshot from an OpenStreetMap extract
// (.osm.pbf) or from a JSON street graph (a file, or "-" for standard input), and prints what
// it wrote as one JSON line (for a JSON graph also the snapshot node id of each input node, for
// an extract what was cut from or dropped of its walkable ways and the barriers it read, for
// both the street islands it pruned and the networks of stops it joined: see street_islands.h and
// street_barriers.h).
//
//   kesu_street_snapshot <input.osm.pbf | graph.json | -> <output> [--cell-degrees <degrees>]
//                        [--islands keep|prune] [--stops <stops.json>] [--barriers <barriers.json>]
//
// An extract's islands are pruned unless --islands keep; a JSON graph's only with --islands
// prune. --stops names a JSON array of the stops' [longitude, latitude]: an island one of them
// snaps onto is joined to the streets of stops beside it, or kept as it is, never left out as an
// island with no stop is, and a network a stop snaps onto apart from the city's streets is joined
// to them within 80 m. No walkway crosses a barrier of the extract; --barriers writes the
// barriers for the walks the preparation makes later (none for a JSON graph). An extract without
// a way a walker may use is refused, as an empty one is: it is no city's streets.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/regular_file.h"
#include "input_file.h"
#include "kesu/cch/files.h"
#include "street_barriers.h"
#include "street_islands.h"
#include "street_snapshot_writer.h"

namespace {

// The snapshot positions of the input's nodes or edges through the pruning: null for one left
// out.
nlohmann::json positions_of_input(const std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& written) {
  nlohmann::json positions = nlohmann::json::array();
  for (const std::uint32_t k : left) {
    positions.push_back(k == kesu::tools::kLeftOut ? nlohmann::json(nullptr) : nlohmann::json(written[k]));
  }
  return positions;
}

// A stops file holds the feed's stops, 20 to 45 bytes each as the preparation writes them (RNV's
// 2,057 in 42 KB); one past this many bytes, well over a million stops, is refused unread.
constexpr std::uint64_t kMostStopsFileBytes = std::uint64_t{64} << 20;

// The text of an input file (a JSON street graph, a stops file): a regular file only (a FIFO
// would block the tool, a folder or device is never one), read up to `most_bytes` however large
// it claims or grows to be; `what` names such a file in the refusal of a larger one.
std::string input_text(const std::string& path, std::uint64_t most_bytes, const char* what) {
  kesu::RegularFile file;
  kesu::FileOpenError error;
  if (!kesu::open_regular_file(path, file, error)) throw std::invalid_argument("cannot read " + path);
  std::string text;
  switch (kesu::tools::read_file_text(file, most_bytes, text)) {
    case kesu::tools::FileText::read:
      return text;
    case kesu::tools::FileText::too_large:
      throw std::invalid_argument(path + ": more than " + std::to_string(most_bytes) + " bytes, the most " + what +
                                  " may hold");
    case kesu::tools::FileText::failed:
      break;
  }
  throw std::invalid_argument("cannot read " + path);
}

// The stops of a JSON array of [longitude, latitude] pairs. Throws std::invalid_argument naming
// the file and what is wrong with it.
std::vector<std::array<double, 2>> read_stops(const std::string& path) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(input_text(path, kMostStopsFileBytes, "a stops file"));
    if (!doc.is_array()) throw std::invalid_argument(path + ": not an array of [longitude, latitude] pairs");
    std::vector<std::array<double, 2>> stops;
    for (const nlohmann::json& stop : doc) {
      if (!stop.is_array() || stop.size() != 2 || !stop[0].is_number() || !stop[1].is_number() ||
          !std::isfinite(stop[0].get<double>()) || !std::isfinite(stop[1].get<double>())) {
        throw std::invalid_argument(path + ": stop " + std::to_string(stops.size()) +
                                    " is not a [longitude, latitude] pair of finite numbers");
      }
      stops.push_back({stop[0].get<double>(), stop[1].get<double>()});
    }
    return stops;
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(path + ": " + e.what());
  }
}

// Writes `bytes` under a temporary name next to `path` and renames it into place; a failure
// names the file (the system's reason, "No space left on device", names none).
void write_file(const std::string& path, const std::string& bytes) {
  try {
    kesu::cch::StagedFile staged = kesu::cch::stage_file(path, [&](kesu::cch::FileSink& sink) { sink.write(bytes.data(), bytes.size()); });
    staged.commit();
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot write " + path + ": " + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::cerr << "usage: kesu_street_snapshot <input.osm.pbf | graph.json | -> <output> [--cell-degrees <degrees>] "
                 "[--islands keep|prune] [--stops <stops.json>] [--barriers <barriers.json>]\n";
    return 2;
  }
  const std::string input = argv[1], output = argv[2];
  try {
    std::optional<double> cell_degrees;
    std::optional<bool> prune_islands;
    std::string stops_file, barriers_file;
    for (int i = 3; i < argc; i += 2) {
      const std::string option = argv[i], value = argv[i + 1];
      if (option == "--cell-degrees") {
        cell_degrees = std::strtod(value.c_str(), nullptr);
      } else if (option == "--islands") {
        if (value != "keep" && value != "prune") throw std::invalid_argument("--islands takes keep or prune, not " + value);
        prune_islands = value == "prune";
      } else if (option == "--stops") {
        stops_file = value;
      } else if (option == "--barriers") {
        barriers_file = value;
      } else {
        throw std::invalid_argument("unknown option " + option);
      }
    }
    kesu::tools::StreetGraphInput graph;
    kesu::tools::OsmWayCuts cuts;
    const bool json = input == "-" || input.ends_with(".json");
    kesu::tools::StreetBarriers barriers;
    if (json) {
      std::string text;
      if (input == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      } else {
        text = input_text(input, UINT64_MAX, "a street graph");
      }
      graph = kesu::tools::street_graph_from_json(text);
    } else {
      kesu::tools::BarrierWays barrier_ways;
      kesu::tools::WalkingGraph walking = kesu::tools::read_walking_graph(input, kesu::tools::HighwayFilter::walkable, &barrier_ways);
      // A download's first blocks (the header, a block of nodes) read as an extract without
      // ways: no street map of any place, and likely a file whose ways are yet to come.
      if (walking.lon.empty()) {
        throw std::runtime_error(input + ": the extract holds no ways a walker may use (is it still being written?)");
      }
      cuts = walking.cuts;
      graph = kesu::tools::street_graph_from_walking(std::move(walking));
      barriers = kesu::tools::street_barriers(barrier_ways, graph);
    }
    if (cell_degrees) graph.cell_degrees = *cell_degrees;
    const bool prune = prune_islands.value_or(!json);
    kesu::tools::StreetIslands islands;
    if (prune) {
      if (stops_file.empty()) {
        islands = kesu::tools::prune_street_islands(graph, std::vector<std::uint8_t>(graph.lon.size(), 0));
      } else {
        const kesu::tools::BarrierCheck barrier_check(barriers);
        islands = kesu::tools::prune_street_islands(graph, read_stops(stops_file), &barrier_check);
      }
    }
    kesu::tools::StreetSnapshotLayout layout;
    write_file(output, kesu::tools::encode_street_snapshot(graph, &layout));
    if (!barriers_file.empty()) write_file(barriers_file, kesu::tools::barriers_json(barriers));
    nlohmann::json summary = {{"nodeCount", layout.node_count}, {"edgeCount", layout.edge_count}, {"bytes", layout.bytes}};
    if (json && !prune) {
      summary["nodeOfInput"] = layout.node_of_input;
      summary["edgeOfInput"] = layout.edge_of_input;
    } else if (json) {
      summary["nodeOfInput"] = positions_of_input(islands.node_of_input, layout.node_of_input);
      summary["edgeOfInput"] = positions_of_input(islands.edge_of_input, layout.edge_of_input);
    } else {
      summary["waysCut"] = cuts.ways_cut;
      summary["waysDropped"] = cuts.ways_dropped;
      summary["missingNodeRefs"] = cuts.missing_node_refs;
      summary["invalidNodeRefs"] = cuts.invalid_node_refs;
      summary["duplicateNodes"] = cuts.duplicate_nodes;
      nlohmann::json lines;
      for (std::size_t k = 0; k < kesu::tools::kBarrierKinds; ++k) lines[kesu::tools::kBarrierKindNames[k]] = barriers.lines_by_kind[k];
      summary["barrierLines"] = lines;
      summary["barrierSegments"] = barriers.segment_line.size();
      summary["barrierCrossings"] = barriers.crossing_line.size();
    }
    if (prune) {
      summary["islands"] = islands.islands;
      summary["islandsDropped"] = islands.dropped;
      summary["islandNodesDropped"] = islands.dropped_nodes;
      summary["islandMetresDropped"] = std::llround(islands.dropped_metres);
      summary["islandsJoined"] = islands.joined;
      summary["islandsJoinedWithin80m"] = islands.joined_near;
      summary["islandsJoinedWithin160m"] = islands.joined_far;
      summary["islandsKept"] = islands.kept;
      summary["islandWalkways"] = islands.walkways;
      summary["islandWalkwayMetres"] = std::llround(islands.walkway_metres);
      summary["islandWalkwaysBarred"] = islands.walkways_barred;
      summary["islandStreetNodesAdded"] = islands.street_nodes;
      summary["networksJoined"] = islands.networks_joined;
      summary["networkWalkways"] = islands.network_walkways;
      summary["networkWalkwayMetres"] = std::llround(islands.network_walkway_metres);
      summary["networkWalkwaysBarred"] = islands.network_walkways_barred;
      nlohmann::json barred;
      for (std::size_t k = 0; k < kesu::tools::kBarrierKinds; ++k) barred[kesu::tools::kBarrierKindNames[k]] = islands.barred_by_kind[k];
      summary["walkwaysBarred"] = barred;
    }
    std::cout << summary.dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kesu_street_snapshot: " << e.what() << "\n";
    return 1;
  }
}
