// The snapshot writer and the index-file writer (with the OpenStreetMap walking reader they
// come with) compiled into this test program; the tools library (built only with the
// benchmarks) is not linked into the tests.
#include "../../../tools/osm_graph.cpp"
#include "../../../tools/osm_street_graph.cpp"
#include "../../../tools/street_cch_files.cpp"
#include "../../../tools/street_snapshot_writer.cpp"
