// POSIX TZ rules through the date library's ptz.h. This file is compiled as C++17: ptz.h
// names hh_mm_ss unqualified under two using-directives, which C++20's std::chrono::hh_mm_ss
// makes ambiguous. Only plain types cross its interface.
#include "fares/posix_zone_rule.h"

#include <date/ptz.h>

#include <chrono>
#include <exception>

namespace kesu::fares {

struct PosixZoneRule {
  explicit PosixZoneRule(const std::string& text) : zone(text) {}
  Posix::time_zone zone;
};

std::shared_ptr<const PosixZoneRule> parse_posix_zone_rule(const std::string& text) {
  try {
    return std::make_shared<const PosixZoneRule>(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::int64_t posix_offset_at(const PosixZoneRule& rule, std::int64_t utc_seconds) {
  return rule.zone.get_info(date::sys_seconds{std::chrono::seconds{utc_seconds}}).offset.count();
}

std::optional<std::int64_t> posix_unique_utc_of_local(const PosixZoneRule& rule, std::int64_t local_seconds) {
  const date::local_info info = rule.zone.get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
  if (info.result != date::local_info::unique) return std::nullopt;
  return local_seconds - info.first.offset.count();
}

}  // namespace kesu::fares
