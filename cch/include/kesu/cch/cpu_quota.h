// The CPU time a Linux control group grants this process, as a thread count. A container
// limited to two CPUs' worth of time (a cgroup quota) may still see every CPU of the machine in
// its affinity mask; threads beyond the quota only wait for their turn. The quota of the
// process's own group and of every group above it counts, the smallest wins.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::cch {

// Returns the whole text of a small file, or nothing when it cannot be read.
using SmallFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The threads the cgroup quotas allow (quota over period, rounded up, at least 1), given the
// texts of /proc/self/cgroup and /proc/self/mountinfo and a reader for the files of the cgroup
// mounts they name; nothing when no quota is set or none can be found. Reads both layouts: the
// unified hierarchy (cpu.max) and the separate cpu controller (cpu.cfs_quota_us,
// cpu.cfs_period_us).
std::optional<std::size_t> cgroup_cpu_limit(std::string_view cgroups, std::string_view mountinfo,
                                            const SmallFileReader& read);

// The same for this process, from the files of /proc.
std::optional<std::size_t> cgroup_cpu_limit();

}  // namespace kesu::cch
