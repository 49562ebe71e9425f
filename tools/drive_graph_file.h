// The drive graph file: a driving graph laid out as the DriveKernel constructor takes it, so
// that JavaScript can hand the arrays to the kernel as they are read. Little-endian:
//   0  "KESUDRG1"            8  u32 node count n       12  u32 edge count m     16  16 zero bytes
//   32 f64 nodeLats[n], f64 nodeLons[n], u32 edgeOffsets[n + 1], u32 edgeTargets[m],
//      f64 edgeDistances[m] (metres), f64 edgeTravelTimes[m] (seconds)
// Each array starts at a multiple of 8 bytes (zero padding after the u32 arrays).
// tools/lib/drive-graph.js reads it.
#pragma once

#include <string>

#include "osm_drive_graph.h"

namespace kesu::tools {

// Writes under a temporary name, syncs, and renames into place. Throws on failure, leaving
// nothing under `path`.
void write_drive_graph(const DrivingGraph& graph, const std::string& path);

}  // namespace kesu::tools
