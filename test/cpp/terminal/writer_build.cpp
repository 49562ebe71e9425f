// The snapshot writer and the OpenStreetMap readers compiled into this test program (the tools
// library is built only with the benchmarks).
#include "../../../tools/osm_graph.cpp"
#include "../../../tools/osm_street_graph.cpp"
#include "../../../tools/street_snapshot_writer.cpp"
#include "../../../tools/terminal_overlay.cpp"
