// The driving-graph reader compiled into this test program, which the tools library (built
// only with the benchmarks) is not linked into.
#include "../../../tools/osm_drive_graph.cpp"
