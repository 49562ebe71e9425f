// osm-to-drive-graph <extract.osm.pbf> <out.drive>: reads the driving graph of an
// OpenStreetMap extract and writes it as a drive graph file; prints one JSON line of counts.
#include <cstdio>
#include <exception>

#include "drive_graph_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: osm-to-drive-graph <extract.osm.pbf> <out.drive>\n");
    return 2;
  }
  try {
    const kesu::tools::DrivingGraph graph = kesu::tools::read_driving_graph(argv[1]);
    kesu::tools::write_drive_graph(graph, argv[2]);
    std::printf("{\"nodes\":%zu,\"edges\":%zu}\n", graph.lat.size(), graph.head.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "osm-to-drive-graph: %s\n", e.what());
    return 1;
  }
  return 0;
}
