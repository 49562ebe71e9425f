// Loading street snapshots once per file identity and sharing them between kernels through the
// process-wide registry, and the background prefetch that warms a snapshot's pages.
#pragma once

#include <cstddef>
#include <string>

#include "common/call_error.h"
#include "street/file_identity.h"
#include "street/street_snapshot.h"

namespace kesu::street {

// The shared snapshot of `path`: the live one when another owner holds the same file version,
// else the file opened, mapped, checked in full and published. Every load in the process runs
// under the registry's lock. The descriptor opened must still be the file the identity was
// taken from, or nothing is published ("Unable to open street snapshot: file changed while
// loading").
Result<SharedStreetSnapshot> load_street_snapshot(const std::string& path);

// Opens, maps and checks a snapshot file without the registry (the load's own steps).
Result<SharedStreetSnapshot> open_street_snapshot_file(const std::string& path, const FileIdentity* expected);

// Entries of the snapshot registry, dead ones included (for tests).
std::size_t street_snapshot_registry_entries();

// Maps the file, advises the system that all of it will be needed soon, unmaps it. Silent.
void prefetch_street_snapshot(const std::string& path);

// Starts prefetch_street_snapshot on a detached thread named "kesu-street-prefetch"; a thread
// that cannot be started is no failure.
void start_street_prefetch(const std::string& path);

}  // namespace kesu::street
