#include "access/terminal_configuration.h"

#include "access/endpoint_access.h"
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
    return static_cast<std::size_t>(mix_hash(street::FileIdentityHash{seed}(key.file), key.snapshot));
  }
};

using Registry = street::SharedFileRegistry<const street::TerminalAccessGraph, GraphKey, GraphKeyHash>;

Registry& registry() {
  static auto* r = new Registry();  // lives until the process ends
  return *r;
}

}  // namespace

Result<void> configure_terminal_access(coordinate::CoordinateKernel& kernel, const std::string& path) {
  auto identity = street::read_file_identity(path);
  if (!identity.ok()) return std::move(identity).error();
  const street::StreetSnapshot& snapshot = *kernel.snapshot;
  GraphKey key{std::move(identity).value(), snapshot.serial()};
  auto graph = registry().share_or_load(key, [&] { return load_terminal_access_graph(snapshot, path, &key.file); });
  if (!graph.ok()) return std::move(graph).error();
  kernel.terminal_access_graph = std::move(graph).value();
  clear_endpoint_caches(kernel);
  return {};
}

std::size_t terminal_access_registry_entries() { return registry().entry_count(); }

}  // namespace kesu::access
