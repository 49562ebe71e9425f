/*
 * Loads street snapshots once per file identity through a process-wide registry, and warms their
 * pages on a detached thread. load_street_snapshot first reads the file's identity, then asks the
 * registry either to share a live snapshot or to run open_street_snapshot_file. That function
 * opens the file, confirms it is still the same version, maps it and hands the mapping to
 * StreetSnapshot::from_mapping for checking. A successful load can pass its descriptor out so that
 * start_street_prefetch reuses it.
 */
#include "street/snapshot_loading.h"

#include <sys/mman.h>

#include <thread>

#include "common/regular_file.h"
#include "common/thread_name.h"
#include "street/shared_file_registry.h"

namespace kesu::street {
namespace {

SharedFileRegistry<const StreetSnapshot>& snapshot_registry() {
  static auto* registry = new SharedFileRegistry<const StreetSnapshot>();  // lives until the process ends
  return *registry;
}

}  // namespace

Result<SharedStreetSnapshot> open_street_snapshot_file(const std::string& path, const FileIdentity* expected,
                                                       FileDescriptor* opened) {
  RegularFile file;
  FileOpenError error;
  if (!open_regular_file(path, file, error)) {
    return CallError::system("Unable to open street snapshot: " + error.text, error.os_error);
  }
  // The identity taken before the registry call is compared with the opened descriptor's own file
  // information, so a file replaced in between is refused rather than published under the earlier
  // identity.
  if (expected != nullptr && !describes_same_version(*expected, file.info)) {
    return CallError::generic("Unable to open street snapshot: file changed while loading");
  }
  cch::MappedFile mapping;
  try {
    mapping = cch::MappedFile::map_descriptor(file.descriptor.get(), static_cast<std::uint64_t>(file.info.st_size));
  } catch (const cch::CchFileError& e) {
    return CallError::system("Unable to memory-map street snapshot: " + os_error_text(e.os_error()), e.os_error());
  }
  auto snapshot = StreetSnapshot::from_mapping(std::move(mapping));
  // The descriptor is handed out only on success; on failure it stays in file.
  if (snapshot.ok() && opened != nullptr) *opened = std::move(file.descriptor);
  return snapshot;
}

Result<SharedStreetSnapshot> load_street_snapshot(const std::string& path, FileDescriptor* opened) {
  auto identity = read_file_identity(path);
  if (!identity.ok()) {
    return std::move(identity).error();
  }
  // The loader runs only when the registry has no live snapshot for this identity; it reads
  // identity through the captured reference.
  return snapshot_registry().share_or_load(identity.value(),
                                           [&] { return open_street_snapshot_file(path, &identity.value(), opened); });
}

std::size_t street_snapshot_registry_entries() { return snapshot_registry().entry_count(); }

void prefetch_street_snapshot(int fd, std::uint64_t length) {
  try {
    const cch::MappedFile mapping = cch::MappedFile::map_descriptor(fd, length);
    // An empty mapping has nothing to advise, so madvise is skipped.
    if (mapping.size() > 0) {
      ::madvise(const_cast<std::byte*>(mapping.bytes().data()), mapping.size(), MADV_WILLNEED);
    }
  } catch (...) {
    // A prefetch that fails leaves nothing behind and tells nobody.
  }
}

void start_street_prefetch(FileDescriptor descriptor, std::uint64_t length) {
  try {
    std::thread([held = std::move(descriptor), length] {
      name_current_thread("kesu-street-prefetch");
      prefetch_street_snapshot(held.get(), length);
    }).detach();
  } catch (...) {
    // No thread: the pages are read on first use instead.
  }
}

}  // namespace kesu::street
