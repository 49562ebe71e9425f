// The kernel's access profile as a whole: installing one built from the host's record
// (setAccessProfile) or read from a snapshot file (loadAccessProfileSnapshot), persisting the
// installed one, what can be asked about it without routing, and the stop transfer graph
// between its members. An install replaces the profile and the attached index's role target
// buckets together and empties both endpoint caches with the retained frontiers; the query
// token stays. A failed call changes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "access/access_diagnostics.h"
#include "access/access_profile_build.h"
#include "access/access_profile_snapshot.h"
#include "common/call_error.h"
#include "coordinate/coordinate_kernel.h"
#include "street_search/stop_transfer_graph.h"

namespace kesu::coordinate {

// setAccessProfile. Returns the new diagnostics.
Result<access::AccessProfileDiagnostics> set_access_profile(CoordinateKernel& kernel, access::AccessProfileInput input);

// persistAccessProfileSnapshot: the installed profile and, with a street CCH attached, its
// buckets. Reads the kernel only.
Result<access::AccessProfileSnapshotResult> persist_access_profile_snapshot(const CoordinateKernel& kernel,
                                                                            const std::string& path);

// loadAccessProfileSnapshot: the snapshot at `path` for the profile named `key`, installed with
// its buckets (build time 0) when a street CCH is attached.
Result<access::AccessProfileSnapshotResult> load_access_profile_snapshot(CoordinateKernel& kernel,
                                                                         const std::string& path,
                                                                         const std::string& key);

// The profile, its target buckets and the endpoint caches as they stand. Cannot fail.
access::AccessProfileDiagnostics profile_diagnostics(const CoordinateKernel& kernel);

// The profile's public street components; see access::public_access_components.
Result<std::vector<std::uint32_t>> public_access_components(const CoordinateKernel& kernel);

// Why a coordinate may have no walking access; see access::diagnose_endpoint_street_access.
Result<std::string> diagnose_endpoint_street_access(const CoordinateKernel& kernel, double longitude, double latitude,
                                                    std::span<const double> bounds);

// Searched in the kernel's origin search workspace.
Result<street_search::StopTransferGraph> build_stop_transfer_graph(CoordinateKernel& kernel,
                                                                   const street_search::StopTransferGraphInput& input);

}  // namespace kesu::coordinate
