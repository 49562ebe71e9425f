// The snapshot writer (with the OpenStreetMap reader it comes with) compiled into this test
// program; the tools library is built only with the benchmarks.
#include "../../../tools/osm_graph.cpp"
#include "../../../tools/osm_street_graph.cpp"
#include "../../../tools/street_snapshot_writer.cpp"
