// The worker pool: nested loops finish and place every result by index, for any thread cap.
// Its size by default: the CPUs the process may use, a cgroup CPU quota included.
#include <gtest/gtest.h>

#include <oneapi/tbb/info.h>

#include <atomic>
#include <map>
#include <vector>

#include "kesu/cch/cpu_quota.h"
#include "kesu/cch/pool.h"

namespace kesu::cch {
namespace {

// Runs the same nested loops with caps of 1, 2 and 8 threads; each outer iteration fills row i,
// and every sixteenth one also starts two side tasks that may nest another loop.
TEST(WorkerPool, NestedLoopsFinishWithTheSameResultForAnyCap) {
  std::vector<std::uint64_t> reference;
  // The cap is set before any loop runs, and max_threads must report it back exactly.
  for (std::size_t cap : {1u, 2u, 8u}) {
    set_max_threads(cap);
    EXPECT_EQ(max_threads(), cap);
    std::vector<std::uint64_t> out(64 * 64, 0);
    std::atomic<int> sides{0};
    // Each (i, j) cell is written by exactly one inner range; for example, i = 2 and j = 5 put
    // 2005 at index 133, so a lost or duplicated range shows up as a mismatch.
    parallel_for(0, 64, [&](std::size_t i) {
      parallel_for_ranges(0, 64, 4, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) {
          out[i * 64 + j] = i * 1000 + j;
        }
      });
      // Only i = 0, 16, 32 and 48 start side tasks: each adds 1 from the first task plus 4 from
      // the inner loop, giving 4 × 5 = 20.
      if (i % 16 == 0) {
        parallel_invoke([&] { sides.fetch_add(1); }, [&] { parallel_for(0, 4, [&](std::size_t) { sides.fetch_add(1); }); });
      }
    });
    EXPECT_EQ(sides.load(), 4 * 5);
    // The first cap (1 thread) gives the reference that the later caps must match cell for cell.
    if (reference.empty()) {
      reference = out;
    }
    EXPECT_EQ(out, reference);
  }
  // A cap of 0 restores the default size, which must equal available_parallelism.
  set_max_threads(0);
  EXPECT_EQ(max_threads(), available_parallelism());
}

// The expected size is TBB's default concurrency, lowered to the cgroup quota when one is found.
TEST(WorkerPool, AvailableThreadsAreTheAllowedCpusUnderTheQuota) {
  const std::size_t allowed = static_cast<std::size_t>(tbb::info::default_concurrency());
  const std::optional<std::size_t> quota = cgroup_cpu_limit();
  EXPECT_EQ(available_parallelism(), quota ? std::min(allowed, *quota) : allowed);
}

// Each case gives the process's cgroup lines, a mountinfo text and the files visible under the
// mounts, along with the limit expected from them.
TEST(WorkerPool, CgroupQuotaOfEitherLayoutAndEveryLevelCounts) {
  const std::string unified = "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
  const std::string v1_cpu =
      "41 31 0:37 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "42 31 0:38 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
  struct Case {
    const char* name;
    std::string cgroups, mountinfo;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> limit;
  };
  // The expected limits round the quota-to-period ratio up: 150000/100000 gives 2 and 50000/100000
  // gives 1; across levels and layouts, the smallest limit wins.
  const Case cases[] = {
      {"unified, own group at the mount's root", "0::/\n", unified, {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 2},
      {"unified, a parent's smaller quota wins", "0::/a/b\n", unified,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "500000 100000\n"}}, 3},
      {"unified, half a CPU still runs one thread", "0::/a\n", unified, {{"/sys/fs/cgroup/a/cpu.max", "50000 100000"}}, 1},
      {"unified, no quota", "0::/a\n", unified, {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}}, std::nullopt},
      {"unified, malformed", "0::/a\n", unified, {{"/sys/fs/cgroup/a/cpu.max", "12x 100000\n"}}, std::nullopt},
      {"cpu controller, group at the mount's root", "5:cpuset:/\n4:cpuacct,cpu:/docker/abc\n", v1_cpu,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, 3},
      {"cpu controller, no quota", "4:cpu,cpuacct:/docker/abc\n", v1_cpu,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"cpu controller, group outside the mount", "4:cpu,cpuacct:/other\n", v1_cpu,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"only the cpuset controller", "5:cpuset:/\n", v1_cpu, {}, std::nullopt},
      {"both layouts: the smaller", "0::/\n4:cpu:/docker/abc/x\n", unified + v1_cpu,
       {{"/sys/fs/cgroup/cpu.max", "400000 100000"}, {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "150000"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000"}}, 2},
      {"escaped mount point", "0::/\n", "30 25 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/my cgroup/cpu.max", "700000 100000"}}, 7},
      {"no cgroup mount", "0::/\n", "", {{"/sys/fs/cgroup/cpu.max", "100000 100000"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The read function looks paths up in the case's map; a path not in the map yields nullopt, as
    // a missing file would.
    const auto read = [&](const std::string& path) -> std::optional<std::string> {
      const auto found = c.files.find(path);
      return found == c.files.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(cgroup_cpu_limit(c.cgroups, c.mountinfo, read), c.limit) << c.name;
  }
}

}  // namespace
}  // namespace kesu::cch
