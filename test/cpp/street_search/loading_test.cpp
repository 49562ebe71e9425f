// Street CCH loading: one mapping per file in the process, dead registry entries purged by the
// next miss, a refused attach that keeps the kernel's index, and a descriptor's name that loads
// the file its descriptor holds.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "coordinate/street_cch_index.h"
#include "street_cch_fixture.h"
#include "street_search/street_cch_loading.h"

namespace kesu::street_search {
namespace {

using testing::random_street_graph;
using testing::TempDir;

TEST(StreetCchLoading, KernelsShareMappingsAndDeadEntriesArePurged) {
  TempDir dir("street-cch-loading");
  std::mt19937_64 rng(4);
  const auto graph = random_street_graph(rng, 40, 70);
  const auto loaded = street::testing::load_graph(dir, graph);
  const StreetCchLoadInput files{dir.file("shared.cch"), dir.file("shared.metric")};
  {
    coordinate::CoordinateKernel builder = coordinate::build_kernel_state(loaded.snapshot);
    ASSERT_TRUE(build_street_cch_index(builder, {files.structure_path, files.metric_path, std::nullopt}).ok());
  }
  std::size_t live = 0;  // entries after the first load, which purged every dead one
  {
    coordinate::CoordinateKernel a = coordinate::build_kernel_state(loaded.snapshot);
    coordinate::CoordinateKernel b = coordinate::build_kernel_state(loaded.snapshot);
    auto first = load_street_cch_index(a, files);
    ASSERT_TRUE(first.ok()) << first.error().message;
    live = street_cch_structure_entries();
    ASSERT_TRUE(load_street_cch_index(b, files).ok());
    EXPECT_EQ(a.street_cch->structure, b.street_cch->structure);
    EXPECT_EQ(a.street_cch->metric, b.street_cch->metric);
    EXPECT_EQ(street_cch_structure_entries(), live);
    EXPECT_EQ(first->node_count, loaded.snapshot->node_count());

    // Loading the attached files again keeps the mappings but installs a new attachment.
    const StreetCch* before = a.street_cch.get();
    const auto mapping = a.street_cch->structure;
    ASSERT_TRUE(load_street_cch_index(a, files).ok());
    EXPECT_EQ(a.street_cch->structure, mapping);
    EXPECT_NE(a.street_cch.get(), before);
  }
  // Both kernels are gone: the entry is dead until the next miss purges it.
  EXPECT_EQ(street_cch_structure_entries(), live);
  const auto other = street::testing::load_graph(dir, random_street_graph(rng, 40, 70));
  coordinate::CoordinateKernel c = coordinate::build_kernel_state(other.snapshot);
  const StreetCchLoadInput other_files{dir.file("other.cch"), dir.file("other.metric")};
  ASSERT_TRUE(build_street_cch_index(c, {other_files.structure_path, other_files.metric_path, std::nullopt}).ok());
  ASSERT_TRUE(load_street_cch_index(c, other_files).ok());
  EXPECT_EQ(street_cch_structure_entries(), live);  // the dead entry went, the new one came
}

TEST(StreetCchLoading, RefusedIndexKeepsTheAttachedOne) {
  TempDir dir("street-cch-loading");
  std::mt19937_64 rng(5);
  const auto small = street::testing::load_graph(dir, random_street_graph(rng, 30, 50));
  const auto large = street::testing::load_graph(dir, random_street_graph(rng, 50, 90));
  coordinate::CoordinateKernel k = coordinate::build_kernel_state(small.snapshot);
  coordinate::CoordinateKernel other = coordinate::build_kernel_state(large.snapshot);
  const StreetCchLoadInput own{dir.file("own.cch"), dir.file("own.metric")};
  const StreetCchLoadInput foreign{dir.file("foreign.cch"), dir.file("foreign.metric")};
  ASSERT_TRUE(build_street_cch_index(k, {own.structure_path, own.metric_path, std::nullopt}).ok());
  ASSERT_TRUE(build_street_cch_index(other, {foreign.structure_path, foreign.metric_path, std::nullopt}).ok());
  auto attached = load_street_cch_index(k, own);
  ASSERT_TRUE(attached.ok());
  const StreetCch* before = k.street_cch.get();
  for (const StreetCchLoadInput& bad : {foreign, StreetCchLoadInput{own.structure_path, foreign.metric_path}}) {
    auto refused = load_street_cch_index(k, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Street CCH index does not match the active street snapshot.");
    EXPECT_EQ(k.street_cch.get(), before);
    EXPECT_EQ(k.street_cch_load_result->load_ns, attached->load_ns);
  }
}

// A descriptor's name (/proc/self/fd/<n>), as a host hands over the files it opened, loads the
// file the descriptor holds while its name is renamed over again and again: the file loaded is
// the one held from first to last, though the system names it "<name> (deleted)" once another
// file takes its name.
TEST(StreetCchLoading, ADescriptorsNameLoadsTheFileItHoldsWhileItsNameIsRenamedOver) {
  namespace fs = std::filesystem;
  TempDir dir("street-cch-loading");
  // A grid of 150 x 150 nodes 40 m apart, its streets two-way: an index of a few megabytes.
  tools::StreetGraphInput grid;
  constexpr std::uint32_t kSide = 150;
  for (std::uint32_t row = 0; row < kSide; ++row) {
    for (std::uint32_t column = 0; column < kSide; ++column) {
      grid.lon.push_back(8.47 + column * 0.00055);
      grid.lat.push_back(49.48 + row * 0.00036);
      const std::uint32_t node = row * kSide + column;
      for (const std::uint32_t next : {column + 1 < kSide ? node + 1 : node, row + 1 < kSide ? node + kSide : node}) {
        if (next == node) continue;
        grid.edges.push_back({node, next, 40.0});
        grid.edges.push_back({next, node, 40.0});
      }
    }
  }
  const auto loaded = street::testing::load_graph(dir, grid);
  const auto file = [&](const char* stem, const char* kind) { return dir.file(std::string(stem) + "." + kind); };
  const char* const kinds[] = {"cch", "metric"};
  {
    coordinate::CoordinateKernel builder = coordinate::build_kernel_state(loaded.snapshot);
    ASSERT_TRUE(build_street_cch_index(builder, {file("a", "cch"), file("a", "metric"), std::nullopt}).ok());
  }
  // A copy of each (another file of the same bytes), and each name a link to one of them.
  for (const char* kind : kinds) {
    fs::copy_file(file("a", kind), file("b", kind));
    fs::create_hard_link(file("a", kind), file("name", kind));
  }
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    for (int k = 0; !stop; ++k) {
      for (const char* kind : kinds) {
        std::error_code ignored;
        fs::create_hard_link(file(k % 2 == 0 ? "b" : "a", kind), file("next", kind), ignored);
        fs::rename(file("next", kind), file("name", kind), ignored);
      }
    }
  });
  std::vector<std::string> failures;
  for (int k = 0; k < 50; ++k) {
    const int structure = ::open(file("name", "cch").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int metric = ::open(file("name", "metric").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    {
      auto shared = load_shared_street_cch({"/proc/self/fd/" + std::to_string(structure), "/proc/self/fd/" + std::to_string(metric)});
      if (!shared.ok()) {
        failures.push_back(shared.error().message);
      } else if (shared->structure->node_count() != loaded.snapshot->node_count()) {
        failures.push_back("another file's " + std::to_string(shared->structure->node_count()) + " nodes");
      }
    }
    ::close(structure);
    ::close(metric);
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
}  // namespace kesu::street_search
