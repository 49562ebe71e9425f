// The public fare link of an agency: accepted only as an absolute http or https URL of a plain
// host (a name or a dotted IPv4 address), and written in one normal form: scheme and host in
// lower case, the default port dropped, an empty path as "/", apostrophes of the query
// escaped. Anything else is refused rather than repaired.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesu::fares {

std::optional<std::string> native_public_fare_url(std::string_view text);

// A byte other than an ASCII letter, digit, '-', '.' or '_'.
bool has_non_host_char(std::string_view host);
// Exactly four '.'-separated parts of 1 to 3 digits, no leading zero but in "0", each <= 255.
bool is_dotted_ipv4(std::string_view host);
// A non-empty '/'-separated segment that is ".", ".." or one of their %2e spellings.
bool has_dot_segment(std::string_view path);

}  // namespace kesu::fares
