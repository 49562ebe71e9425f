// osm-to-drive-graph <extract.osm.pbf> <out.drive>: reads the driving graph of an
// OpenStreetMap extract and writes it as a drive graph file; prints one JSON line of counts,
// with what was cut from or dropped of the car ways (see OsmWayCuts). An extract without a road
// open to cars is refused: no drive kernel takes an empty graph.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "drive_graph_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: osm-to-drive-graph <extract.osm.pbf> <out.drive>\n");
    return 2;
  }
  try {
    const kesu::tools::DrivingGraph graph = kesu::tools::read_driving_graph(argv[1]);
    if (graph.head.empty()) {
      throw std::runtime_error(std::string(argv[1]) + ": no road open to cars between two usable nodes");
    }
    kesu::tools::write_drive_graph(graph, argv[2]);
    const kesu::tools::OsmWayCuts& cuts = graph.cuts;
    std::printf("{\"nodes\":%zu,\"edges\":%zu,\"waysCut\":%llu,\"waysDropped\":%llu,\"missingNodeRefs\":%llu,"
                "\"invalidNodeRefs\":%llu,\"duplicateNodes\":%llu}\n",
                graph.lat.size(), graph.head.size(), static_cast<unsigned long long>(cuts.ways_cut),
                static_cast<unsigned long long>(cuts.ways_dropped), static_cast<unsigned long long>(cuts.missing_node_refs),
                static_cast<unsigned long long>(cuts.invalid_node_refs), static_cast<unsigned long long>(cuts.duplicate_nodes));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "osm-to-drive-graph: %s\n", e.what());
    return 1;
  }
  return 0;
}
