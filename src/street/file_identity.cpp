#include "street/file_identity.h"

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/regular_file.h"
#include "street/shared_file_registry.h"

namespace kesu::street {
namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t value) {
  h ^= value + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

void fill_metadata(FileIdentity& identity, const struct stat& info) {
  identity.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  identity.modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  identity.size = static_cast<std::uint64_t>(info.st_size);
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.inode = static_cast<std::uint64_t>(info.st_ino);
}

const int device_fallback_anchor = 0;

}  // namespace

std::size_t FileIdentityHash::operator()(const FileIdentity& identity) const {
  std::uint64_t h = mix(seed, std::hash<std::string>{}(identity.canonical_path));
  h = mix(h, static_cast<std::uint64_t>(identity.modified_seconds));
  h = mix(h, identity.modified_nanoseconds);
  h = mix(h, identity.size);
  h = mix(h, identity.device);
  return mix(h, identity.inode);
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

std::uint64_t registry_seed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: any seed keeps the map correct, only less resistant to crafted paths.
    return reinterpret_cast<std::uintptr_t>(&device_fallback_anchor);
  }
}

bool describes_same_version(const FileIdentity& identity, const struct stat& info) {
  FileIdentity opened = identity;
  fill_metadata(opened, info);
  return opened == identity;
}

}  // namespace kesu::street
