// kesu_terminal_overlay: writes the street snapshot of an OpenStreetMap extract's walking graph
// without its footways, and the terminal access file of those footways over it; prints what it
// wrote as one JSON line.
//
//   kesu_terminal_overlay <input.osm.pbf> <snapshot-output> <overlay-output.json>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "street/snapshot_loading.h"
#include "terminal_overlay.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kesu_terminal_overlay <input.osm.pbf> <snapshot-output> <overlay-output.json>\n";
    // The exit codes are 2 for a wrong argument count, 1 for any thrown error, and 0 on success.
    return 2;
  }
  try {
    const kesu::tools::TerminalOverlaySource source = kesu::tools::read_terminal_overlay_source(argv[1]);
    const kesu::tools::StreetSnapshotLayout layout = kesu::tools::write_street_snapshot(source.streets, argv[2]);
    // The component count is taken from the written file, as the length of its componentLengthKm
    // array, so the streets must be written with components enabled.
    auto snapshot = kesu::street::load_street_snapshot(argv[2]);
    if (!snapshot.ok()) throw std::runtime_error(snapshot.error().message);
    auto components = kesu::street::float64_array_view(**snapshot, "componentLengthKm");
    if (!components.ok()) throw std::runtime_error(components.error().message);
    kesu::tools::TerminalOverlaySummary summary;
    const std::string text = kesu::tools::terminal_overlay_json(source, layout, components->size(), &summary);
    // Opened binary and truncating, so the JSON is written byte for byte over any earlier file.
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is checked after close, so a failed open, a failed write and a failed flush all
    // end up here.
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    std::cout << nlohmann::json{{"nodeCount", layout.node_count},
                                {"edgeCount", layout.edge_count},
                                {"overlayNodes", summary.overlay_nodes},
                                {"overlayEdges", summary.overlay_edges},
                                {"twins", summary.twins},
                                {"boundaryComponents", summary.boundary_components}}
                     .dump()
              << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kesu_terminal_overlay: " << e.what() << "\n";
    return 1;
  }
}
