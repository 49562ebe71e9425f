// The native state of a CoordinateKernel: one share of a street snapshot plus the fields of
// the subsystems that run as its methods (street search, endpoint access, surfaces), each a
// type of its owner's room. This room is the only one that knows them all; its other files are
// the kernel's methods, each joining the parts it needs. A new state has every workspace, cache and list empty,
// nothing attached or installed, and query token 0; storage grows on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "access/access_reduction.h"
#include "access/endpoint_cache.h"
#include "common/call_error.h"
#include "common/native_footprint.h"
#include "street/snapping.h"
#include "street/street_snapshot.h"
#include "street/terminal_graph.h"
#include "street_search/access_profile.h"
#include "street_search/local_search.h"
#include "street_search/street_cch.h"
#include "surface/surface_snap_cache.h"

namespace kesu::coordinate {

struct CoordinateKernel {
  street::SharedStreetSnapshot snapshot;
  std::optional<street_search::StreetCchLoadResult> street_cch_load_result;
  std::unique_ptr<street_search::StreetCch> street_cch;  // null: no index attached
  std::shared_ptr<const street_search::AccessProfile> access_profile;
  std::shared_ptr<const street::TerminalAccessGraph> terminal_access_graph;
  street_search::LocalSearchWorkspace origin_search;
  street_search::LocalSearchWorkspace destination_search;
  street::SnapScratch origin_snap_scratch;
  street::SnapScratch destination_snap_scratch;
  surface::SurfaceSnapCache surface_snap_cache;
  access::AccessReductionWorkspace origin_reduction;
  access::AccessReductionWorkspace destination_reduction;
  street_search::LocalSearchWorkspace forward_path_search;
  street_search::LocalSearchWorkspace backward_path_search;
  access::EndpointCache origin_cache;
  access::EndpointCache destination_cache;
  std::uint64_t endpoint_cache_budget = 0;
  std::shared_ptr<const street_search::EndpointFrontier> origin_frontier;
  std::shared_ptr<const street_search::EndpointFrontier> destination_frontier;
  std::uint32_t query_token = 0;
};

// The state around one share of `snapshot`, every field in its initial form. Cannot fail.
CoordinateKernel build_kernel_state(street::SharedStreetSnapshot snapshot);

// The native memory the kernel holds (kernel_diagnostics.cpp). Its own: workspaces, caches,
// retained frontiers, the installed profile and its owned buckets. Shared, one part each: the
// street snapshot (its mapping and heap), the street CCH structure and metric mappings (with
// the metric's unpack index), the terminal access graph and an access-profile snapshot mapping
// that holds the buckets (the two roles share it).
NativeFootprint native_footprint(const CoordinateKernel& kernel);

// `new CoordinateKernel(path)`: makes sure the endpoint-access pool exists, loads or shares
// the snapshot, starts the prefetch thread of one it loaded and builds the state. The snapshot's
// path is opened at most once.
Result<CoordinateKernel> new_coordinate_kernel(const std::string& path);

}  // namespace kesu::coordinate
