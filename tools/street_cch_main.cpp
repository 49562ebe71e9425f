// kesu_street_cch: writes a street contraction-hierarchy index (structure and metric file) for
// the graph of a street snapshot, and prints one JSON line with its node and arc counts.
//
//   kesu_street_cch <snapshot> <structure output> <metric output>
#include <cstdio>
#include <exception>

#include "street_cch_files.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kesu_street_cch <snapshot> <structure output> <metric output>\n");
    return 2;
  }
  try {
    const kesu::tools::StreetCchFiles files = kesu::tools::write_street_cch_files(argv[1], argv[2], argv[3]);
    std::printf("{\"nodeCount\":%u,\"cchArcCount\":%u}\n", files.node_count, files.cch_arc_count);
    return 0;
  } catch (const std::exception& e) {
    // The index's reasons ("No space left on device") name no file.
    std::fprintf(stderr, "kesu_street_cch: cannot make %s and %s of %s: %s\n", argv[2], argv[3], argv[1], e.what());
    return 1;
  }
}
