// The identity of a prepared file: its canonical path plus the metadata that changes when the
// file is replaced or rewritten (size, modification time, device, inode). Every process-wide
// registry of shared files keys on it, so two kernels share one mapping exactly when they name
// the same version of the same file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/call_error.h"

namespace kesu::street {

struct FileIdentity {
  std::string canonical_path;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

inline bool file_identity_equals(const FileIdentity& a, const FileIdentity& b) { return a == b; }

// Hashes every field, mixed with a seed the registry draws once per process.
struct FileIdentityHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const FileIdentity& identity) const;
};

// Canonicalises the path (links and dot components resolved), then reads the metadata of the
// canonical path. A name of a descriptor (/proc/self/fd/<n>, /dev/fd/<n>) is that descriptor's
// file, whatever its name says now: its metadata through a duplicate, its canonical path the name
// the system gives it. A failure's message is the operating system's text alone ("Bad file
// descriptor" for a descriptor not open).
Result<FileIdentity> read_file_identity(const std::string& path);

// True when an open file's metadata still describes the version `identity` was taken from: a
// file replaced, rewritten or a link retargeted between the two looks gives false.
bool describes_same_version(const FileIdentity& identity, const struct stat& info);

}  // namespace kesu::street
