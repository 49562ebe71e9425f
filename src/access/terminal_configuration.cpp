/*
 * Shares one terminal access graph per pair of file identity and snapshot serial across the
 * process, loading it only when the registry holds none for that key. The file's identity is read
 * before the load, and the loader gets that same identity.
 */
#include "access/terminal_configuration.h"

#include "access/terminal_access.h"
#include "common/hash_seed.h"
#include "street/shared_file_registry.h"

namespace kesu::access {
namespace {

struct GraphKey {
  street::FileIdentity file;
  std::uint64_t snapshot = 0;  // StreetSnapshot::serial()
  bool operator==(const GraphKey&) const = default;
};

struct GraphKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const GraphKey& key) const {
    // The snapshot serial is mixed into the seeded file hash, so the same file checked against two
    // snapshots gives two keys.
    return static_cast<std::size_t>(mix_hash(street::FileIdentityHash{seed}(key.file), key.snapshot));
  }
};

using Registry = street::SharedFileRegistry<const street::TerminalAccessGraph, GraphKey, GraphKeyHash>;

Registry& registry() {
  static auto* r = new Registry();  // lives until the process ends
  return *r;
}

}  // namespace

Result<std::shared_ptr<const street::TerminalAccessGraph>> share_terminal_access_graph(
    const street::StreetSnapshot& snapshot, const std::string& path) {
  auto identity = street::read_file_identity(path);
  if (!identity.ok()) return std::move(identity).error();
  GraphKey key{std::move(identity).value(), snapshot.serial()};
  // The loader runs only when the registry has no graph for `key`.
  return registry().share_or_load(key, [&] { return load_terminal_access_graph(snapshot, path, &key.file); });
}

std::size_t terminal_access_registry_entries() { return registry().entry_count(); }

}  // namespace kesu::access
