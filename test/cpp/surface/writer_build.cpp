// The snapshot writer compiled into this test program (the tools library is built only with
// the benchmarks).
#include "../../../tools/street_snapshot_writer.cpp"
