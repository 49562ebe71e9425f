// Loading street snapshots once per file identity and sharing them between kernels through the
// process-wide registry, and the background prefetch that warms a snapshot's pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/call_error.h"
#include "common/regular_file.h"
#include "street/file_identity.h"
#include "street/street_snapshot.h"

namespace kesu::street {

// The shared snapshot of `path`: the live one when another owner holds the same file version,
// else the file opened, mapped, checked in full and published. Every load in the process runs
// under the registry's lock. The descriptor opened must still be the file the identity was
// taken from, or nothing is published ("Unable to open street snapshot: file changed while
// loading"). Where this call loaded the file and `opened` is given, the descriptor it opened is
// left there (for a prefetch), so that the file is opened once.
Result<SharedStreetSnapshot> load_street_snapshot(const std::string& path, FileDescriptor* opened = nullptr);

// Opens, maps and checks a snapshot file without the registry (the load's own steps).
Result<SharedStreetSnapshot> open_street_snapshot_file(const std::string& path, const FileIdentity* expected,
                                                       FileDescriptor* opened = nullptr);

// Entries of the snapshot registry, dead ones included (for tests).
std::size_t street_snapshot_registry_entries();

// Maps the first `length` bytes of the open file `fd`, advises the system that all of them will
// be needed soon, unmaps them. Silent.
void prefetch_street_snapshot(int fd, std::uint64_t length);

// Starts prefetch_street_snapshot on a detached thread named "kesu-street-prefetch", which closes
// `descriptor` when it is done; a thread that cannot be started is no failure. The thread is
// handed the descriptor the load opened and opens nothing itself: the name the snapshot was
// loaded by may name another file by then (a descriptor's name, /proc/self/fd/<n>, once the host
// closes that descriptor).
void start_street_prefetch(FileDescriptor descriptor, std::uint64_t length);

}  // namespace kesu::street
