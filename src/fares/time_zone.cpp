// Zones of the system's IANA database through the date library, with each zone file's POSIX
// footer for the instants after its last transition (the library reads the transitions of a
// zone file but not its footer, and the files list transitions only up to 2037).
#include "fares/time_zone.h"

#include <date/tz.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/regular_file.h"
#include "fares/posix_zone_rule.h"
#include "fares/text_map.h"

namespace kesu::fares {

class FareZone {
 public:
  const date::time_zone* zone = nullptr;
  std::optional<PosixZoneRule> footer;  // none when the file has none we can read
};

namespace {

constexpr const char* kZoneDirectory = "/usr/share/zoneinfo/";
constexpr std::size_t kMaxZoneFileBytes = 1 << 20;

// A period of the zone file that reaches past this instant has no later transition listed.
const date::sys_seconds kOpenEnded = date::sys_days{date::year{10000} / 1 / 1};

std::uint64_t read_be32(const std::string& bytes, std::size_t at) {
  return (std::uint64_t(std::uint8_t(bytes[at])) << 24) | (std::uint64_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint64_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint64_t(std::uint8_t(bytes[at + 3]));
}

bool read_whole(const std::string& path, std::string& bytes) {
  RegularFile file;
  FileOpenError error;
  if (!open_regular_file(path, file, error)) return false;
  if (file.info.st_size <= 0 || std::uint64_t(file.info.st_size) > kMaxZoneFileBytes) return false;
  bytes.resize(std::size_t(file.info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.descriptor.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// The POSIX TZ rule at the end of a TZif file of version 2 or later, or none.
std::optional<std::string> zone_file_footer(const std::string& bytes) {
  constexpr std::size_t kHeader = 44;
  // The byte size of a data block after its header: transitions, their types, the types,
  // the abbreviations, leap seconds and the two indicator arrays.
  const auto block_size = [&](std::size_t header, std::uint64_t time_bytes) -> std::optional<std::uint64_t> {
    if (bytes.size() < header + kHeader || bytes.compare(header, 4, "TZif") != 0) return std::nullopt;
    const std::uint64_t isut = read_be32(bytes, header + 20), isstd = read_be32(bytes, header + 24),
                        leap = read_be32(bytes, header + 28), times = read_be32(bytes, header + 32),
                        types = read_be32(bytes, header + 36), chars = read_be32(bytes, header + 40);
    return times * (time_bytes + 1) + types * 6 + chars + leap * (time_bytes + 4) + isstd + isut;
  };
  const auto v1 = block_size(0, 4);
  if (!v1 || bytes.size() < 5 || bytes[4] == '\0') return std::nullopt;
  const std::uint64_t second = kHeader + *v1;
  if (second > bytes.size()) return std::nullopt;
  const auto v2 = block_size(std::size_t(second), 8);
  if (!v2) return std::nullopt;
  const std::uint64_t footer = second + kHeader + *v2;
  if (footer >= bytes.size() || bytes[std::size_t(footer)] != '\n') return std::nullopt;
  const std::size_t end = bytes.find('\n', std::size_t(footer) + 1);
  if (end == std::string::npos) return std::nullopt;
  return bytes.substr(std::size_t(footer) + 1, end - std::size_t(footer) - 1);
}

std::unique_ptr<FareZone> load_zone(std::string_view name) {
  const date::tzdb& db = date::get_tzdb();
  auto it = std::lower_bound(db.zones.begin(), db.zones.end(), name,
                             [](const date::time_zone& z, std::string_view key) { return z.name() < key; });
  if (it == db.zones.end() || it->name() != name) return nullptr;
  auto zone = std::make_unique<FareZone>();
  zone->zone = &*it;
  zone->zone->get_info(date::sys_seconds{});  // loads the zone file now, so a bad one refuses the zone here
  std::string bytes;
  if (read_whole(kZoneDirectory + std::string(name), bytes)) {
    // Without a rule this reader understands, the last listed period goes on.
    if (auto rule = zone_file_footer(bytes); rule && !rule->empty()) zone->footer = parse_posix_zone_rule(*rule);
  }
  return zone;
}

struct ZoneRegistry {
  std::mutex mutex;
  TextMap<std::unique_ptr<FareZone>> zones;
};

ZoneRegistry& zone_registry() {
  static ZoneRegistry* registry = new ZoneRegistry();  // lives until the process ends
  return *registry;
}

}  // namespace

const FareZone* find_fare_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  ZoneRegistry& registry = zone_registry();
  std::lock_guard lock(registry.mutex);
  if (auto it = registry.zones.find(name); it != registry.zones.end()) return it->second.get();
  try {
    std::unique_ptr<FareZone> zone = load_zone(name);
    if (!zone) return nullptr;  // unknown names are not remembered: the host chooses them
    const FareZone* found = zone.get();
    registry.zones.emplace(std::string(name), std::move(zone));
    return found;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::int64_t> unique_utc_of_local(const FareZone& zone, std::int64_t local_seconds) {
  try {
    const date::local_seconds local{std::chrono::seconds{local_seconds}};
    const date::local_info info = zone.zone->get_info(local);
    if (info.result == date::local_info::unique && info.first.end >= kOpenEnded && zone.footer) {
      return posix_unique_utc_of_local(*zone.footer, local_seconds);
    }
    if (info.result != date::local_info::unique) return std::nullopt;
    return local_seconds - info.first.offset.count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> utc_offset_at(const FareZone& zone, std::int64_t utc_seconds) {
  try {
    const date::sys_seconds instant{std::chrono::seconds{utc_seconds}};
    const date::sys_info info = zone.zone->get_info(instant);
    if (info.end >= kOpenEnded && zone.footer) return posix_offset_at(*zone.footer, utc_seconds);
    return info.offset.count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kesu::fares
