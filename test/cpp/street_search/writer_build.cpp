// The snapshot writer and the OpenStreetMap walking reader compiled into this test program;
// the tools library (built only with the benchmarks) is not linked into the tests.
#include "../../../tools/osm_graph.cpp"
#include "../../../tools/osm_street_graph.cpp"
#include "../../../tools/street_snapshot_writer.cpp"
