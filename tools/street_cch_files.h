// Street contraction-hierarchy index files for a street snapshot's graph, built as a kernel
// builds them (nested-dissection order, structure without customization payload, metric of edge
// lengths in 1/10000 m): test data and benchmark input for opening prepared kernels.
#pragma once

#include <string>

namespace kesu::tools {

struct StreetCchFiles {
  std::uint32_t node_count = 0;
  std::uint32_t cch_arc_count = 0;
};

// Reads the snapshot at `snapshot_path` and writes the structure and the metric file, each
// under a temporary name renamed into place. Throws std::runtime_error on failure.
StreetCchFiles write_street_cch_files(const std::string& snapshot_path, const std::string& structure_path,
                                      const std::string& metric_path);

}  // namespace kesu::tools
