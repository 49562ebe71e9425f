// A zone's POSIX TZ rule (the footer of a TZif file, such as "CET-1CEST,M3.5.0,M10.5.0/3"),
// which governs the instants after the last transition that the file lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kesu::fares {

struct PosixZoneRule;

// The parsed rule, or null when the text is not a rule this reader understands.
std::shared_ptr<const PosixZoneRule> parse_posix_zone_rule(const std::string& text);

// The UTC offset in seconds at a UTC second.
std::int64_t posix_offset_at(const PosixZoneRule& rule, std::int64_t utc_seconds);

// The UTC second of a local second, or none when the local time is skipped or repeated.
std::optional<std::int64_t> posix_unique_utc_of_local(const PosixZoneRule& rule, std::int64_t local_seconds);

}  // namespace kesu::fares
