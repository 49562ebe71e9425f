#include "street/file_identity.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/hash_seed.h"
#include "common/regular_file.h"
#include "kesu/cch/descriptor_name.h"

namespace kesu::street {
namespace {

// The failure of a call that set errno `os_error`: the operating system's text alone.
CallError os_failure(int os_error) { return CallError::system(os_error_text(os_error), os_error); }

void fill_metadata(FileIdentity& identity, const struct stat& info) {
  identity.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  identity.modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
}

// The identity of the file the descriptor `n` holds, told through a duplicate of it (the number
// may name another file once the host closes it): its metadata as fstat gives it, and as its
// canonical path the name the system gives it (the magic link's text), which two descriptors of
// one file share with the path it was opened by, so that they share one registry entry.
Result<FileIdentity> descriptor_identity(int n) {
  const FileDescriptor held(cch::duplicate_descriptor(n, false));
  if (!held.valid()) return os_failure(errno);
  struct stat info {};
  if (::fstat(held.get(), &info) != 0) return os_failure(errno);
  const std::string link = "/proc/self/fd/" + std::to_string(held.get());
  std::string name(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), name.data(), name.size());
    if (length < 0) return os_failure(errno);
    if (static_cast<std::size_t>(length) < name.size()) {
      name.resize(static_cast<std::size_t>(length));
      break;
    }
    name.resize(name.size() * 2);  // cut short: the name may be longer
  }
  FileIdentity identity;
  identity.canonical_path = std::move(name);
  fill_metadata(identity, info);
  return identity;
}

}  // namespace

std::size_t FileIdentityHash::operator()(const FileIdentity& identity) const {
  std::uint64_t h = mix_hash(seed, std::hash<std::string>{}(identity.canonical_path));
  h = mix_hash(h, static_cast<std::uint64_t>(identity.modified_seconds));
  h = mix_hash(h, identity.modified_nanoseconds);
  h = mix_hash(h, identity.size);
  h = mix_hash(h, identity.device);
  return mix_hash(h, identity.inode);
}

Result<FileIdentity> read_file_identity(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return os_failure(EINVAL);
  }
  if (const std::optional<int> named = cch::named_descriptor(path)) {
    return descriptor_identity(*named);
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return os_failure(errno);
  }
  FileIdentity identity;
  identity.canonical_path = resolved.get();
  struct stat info {};
  if (::stat(identity.canonical_path.c_str(), &info) != 0) {
    return os_failure(errno);
  }
  fill_metadata(identity, info);
  return identity;
}

bool describes_same_version(const FileIdentity& identity, const struct stat& info) {
  FileIdentity opened = identity;
  fill_metadata(opened, info);
  return opened == identity;
}

}  // namespace kesu::street
