// Finds the cgroup directories of this process through /proc/self/cgroup (its group in each
// hierarchy) and /proc/self/mountinfo (where each hierarchy is mounted, and which of its groups
// the mount shows as its root), then reads the quota of every group from the process's own up
// to the mount's root.
#include "kesu/cch/cpu_quota.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

namespace kesu::cch {
namespace {

// Files of /proc and /sys are small; a mount table beyond this is not read at all.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  text = trim(text);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool has_item(std::string_view list, std::string_view item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The mount table writes a space, tab, newline or backslash in a path as a three-digit octal
// escape ("\040").
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() &&
        std::all_of(field.begin() + i + 1, field.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

enum class Layout { Unified, CpuController };

// The directory of `group` under a mount of the layout's file system, or nothing.
std::optional<std::pair<std::string, std::string>> group_directory(std::string_view mountinfo, Layout layout,
                                                                   std::string_view group) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto fields = split(line, ' ');
    // id, parent, device, root, mount point, options, optional fields ..., "-", type, source,
    // super options.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool wanted = layout == Layout::Unified ? type == "cgroup2" : type == "cgroup" && has_item(dash[3], "cpu");
    if (!wanted) continue;
    const std::string root = unescape(fields[3]);
    const std::string mount_point = unescape(fields[4]);
    // The part of the group's path below the group the mount shows as its root.
    std::string_view below = group;
    if (root != "/") {
      if (group.substr(0, root.size()) != root || (group.size() > root.size() && group[root.size()] != '/')) continue;
      below.remove_prefix(root.size());
    }
    if (below == "/") below = {};
    return std::pair{mount_point, mount_point + std::string(below)};
  }
  return std::nullopt;
}

std::optional<std::size_t> threads_of(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  return std::max<std::uint64_t>(1, quota / period + (quota % period != 0 ? 1 : 0));
}

// The limit one group sets itself, or nothing.
std::optional<std::size_t> group_limit(Layout layout, const std::string& directory, const SmallFileReader& read) {
  if (layout == Layout::Unified) {
    // "max 100000" or "150000 100000".
    const auto text = read(directory + "/cpu.max");
    if (!text) return std::nullopt;
    const auto fields = split(trim(*text), ' ');
    if (fields.size() != 2) return std::nullopt;
    const auto quota = parse_number<std::uint64_t>(fields[0]);
    const auto period = parse_number<std::uint64_t>(fields[1]);
    return quota && period ? threads_of(*quota, *period) : std::nullopt;
  }
  const auto quota_text = read(directory + "/cpu.cfs_quota_us");
  const auto quota = quota_text ? parse_number<std::int64_t>(*quota_text) : std::nullopt;
  if (!quota || *quota <= 0) return std::nullopt;  // -1: no quota
  const auto period_text = read(directory + "/cpu.cfs_period_us");
  const auto period = period_text ? parse_number<std::uint64_t>(*period_text) : std::nullopt;
  return period ? threads_of(static_cast<std::uint64_t>(*quota), *period) : std::nullopt;
}

std::optional<std::string> read_small_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Files of /proc report no size: read until the end.
    std::string buffer(4096, '\0');
    std::size_t filled = 0;
    for (;;) {
      if (filled == buffer.size()) {
        if (buffer.size() >= kMaxFileBytes) break;
        buffer.resize(buffer.size() * 2);
      }
      const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        buffer.resize(filled);
        text = std::move(buffer);
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(std::string_view cgroups, std::string_view mountinfo,
                                            const SmallFileReader& read) {
  std::optional<std::size_t> limit;
  for (std::string_view line : split(cgroups, '\n')) {
    // "hierarchy-id:controllers:path"; the unified hierarchy is "0::path".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    if (group.empty() || group.front() != '/') continue;
    Layout layout;
    if (id == "0" && controllers.empty()) {
      layout = Layout::Unified;
    } else if (has_item(controllers, "cpu")) {
      layout = Layout::CpuController;
    } else {
      continue;
    }
    const auto found = group_directory(mountinfo, layout, group);
    if (!found) continue;
    const auto& [mount_point, own] = *found;
    // From the process's own group up to the mount's root, one path component at a time.
    for (std::string directory = own;;) {
      if (const auto level = group_limit(layout, directory, read)) limit = std::min(limit.value_or(*level), *level);
      if (directory.size() <= mount_point.size()) break;
      directory.resize(std::max(directory.rfind('/'), mount_point.size()));
    }
  }
  return limit;
}

std::optional<std::size_t> cgroup_cpu_limit() {
  const auto cgroups = read_small_file("/proc/self/cgroup");
  const auto mountinfo = read_small_file("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  return cgroup_cpu_limit(*cgroups, *mountinfo, read_small_file);
}

}  // namespace kesu::cch
