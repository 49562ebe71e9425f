// kesu_street_snapshot: writes a street accelerator snapshot from an OpenStreetMap extract
// (.osm.pbf) or from a JSON street graph (a file, or "-" for standard input), and prints what
// it wrote as one JSON line (for a JSON graph also the snapshot node id of each input node, for
// an extract what was cut from or dropped of its walkable ways).
//
//   kesu_street_snapshot <input.osm.pbf | graph.json | -> <output> [--cell-degrees <degrees>]
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "street_snapshot_writer.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: kesu_street_snapshot <input.osm.pbf | graph.json | -> <output> [--cell-degrees <degrees>]\n";
    return 2;
  }
  const std::string input = argv[1], output = argv[2];
  try {
    kesu::tools::StreetGraphInput graph;
    kesu::tools::OsmWayCuts cuts;
    const bool json = input == "-" || input.ends_with(".json");
    if (json) {
      std::string text;
      if (input == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      } else {
        std::ifstream file(input, std::ios::binary);
        if (!file) throw std::runtime_error("cannot read " + input);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      }
      graph = kesu::tools::street_graph_from_json(text);
    } else {
      kesu::tools::WalkingGraph walking = kesu::tools::read_walking_graph(input);
      cuts = walking.cuts;
      graph = kesu::tools::street_graph_from_walking(std::move(walking));
    }
    if (argc == 5) {
      if (std::string(argv[3]) != "--cell-degrees") throw std::invalid_argument("unknown option " + std::string(argv[3]));
      graph.cell_degrees = std::strtod(argv[4], nullptr);
    }
    kesu::tools::StreetSnapshotLayout layout;
    try {
      layout = kesu::tools::write_street_snapshot(graph, output);
    } catch (const std::invalid_argument&) {
      throw;  // a street graph the snapshot cannot hold, said as such
    } catch (const std::exception& e) {
      // The system's reason ("No space left on device") names no file.
      throw std::runtime_error("cannot write " + output + ": " + e.what());
    }
    nlohmann::json summary = {{"nodeCount", layout.node_count}, {"edgeCount", layout.edge_count}, {"bytes", layout.bytes}};
    if (json) {
      summary["nodeOfInput"] = layout.node_of_input;
      summary["edgeOfInput"] = layout.edge_of_input;
    } else {
      summary["waysCut"] = cuts.ways_cut;
      summary["waysDropped"] = cuts.ways_dropped;
      summary["missingNodeRefs"] = cuts.missing_node_refs;
      summary["invalidNodeRefs"] = cuts.invalid_node_refs;
      summary["duplicateNodes"] = cuts.duplicate_nodes;
    }
    std::cout << summary.dump() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kesu_street_snapshot: " << e.what() << "\n";
    return 1;
  }
}
