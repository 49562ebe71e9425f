#include "street/file_identity.h"

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/regular_file.h"
#include "common/hash_seed.h"

namespace kesu::street {
namespace {

void fill_metadata(FileIdentity& identity, const struct stat& info) {
  identity.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  identity.modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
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
    return CallError::generic(os_error_text(EINVAL));
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return CallError::generic(os_error_text(errno));
  }
  FileIdentity identity;
  identity.canonical_path = resolved.get();
  struct stat info {};
  if (::stat(identity.canonical_path.c_str(), &info) != 0) {
    return CallError::generic(os_error_text(errno));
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
