// A terminal access overlay from an OpenStreetMap extract, for tests and benchmarks: the public
// street graph is the extract's walking graph without its footways, and the overlay is the
// footways. A footway node that is also a street node becomes that node's twin, the others
// overlay-only nodes; every segment gives an overlay edge in both directions, and every street
// component is a boundary component, so a walk through the footways ends at the first street.
#pragma once

#include <cstdint>
#include <string>

#include "access/terminal_access_file.h"
#include "osm_graph.h"
#include "street_snapshot_writer.h"

namespace kesu::tools {

struct TerminalOverlaySource {
  StreetGraphInput streets;
  WalkingGraph footways;  // weights in 1/10000 m
};

// Throws std::runtime_error when the file cannot be read.
TerminalOverlaySource read_terminal_overlay_source(const std::string& path);

struct TerminalOverlaySummary {
  std::uint64_t overlay_nodes = 0;
  std::uint64_t overlay_edges = 0;
  std::uint64_t twins = 0;
  std::uint64_t boundary_components = 0;
};

// The JSON text of a terminal access file in object form.
std::string terminal_access_file_json(const access::TerminalAccessFile& file);

// The terminal access file (JSON text) of the footways over the snapshot written from
// `source.streets` with `layout`; `components` is the snapshot's component count.
std::string terminal_overlay_json(const TerminalOverlaySource& source, const StreetSnapshotLayout& layout,
                                  std::uint64_t components, TerminalOverlaySummary* summary = nullptr);

}  // namespace kesu::tools
