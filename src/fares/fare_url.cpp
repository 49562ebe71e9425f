// The public fare link normaliser.
#include "fares/fare_url.h"

#include <algorithm>
#include <array>

namespace kesu::fares {

namespace {

// Every check is on ASCII bytes only, so the helpers below give the same answer whatever the
// locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Lowers only 'A' to 'Z' and leaves every other byte as it is, with no locale lookup as
// std::tolower would do.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Returns true for empty text, so each caller tests for emptiness first.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Bytes that no accepted link holds anywhere: non-ASCII, controls, blank, DEL and the nine
// characters that would break out of a quoted attribute or a template.
bool is_refused_byte(unsigned char c) {
  // The test below 0x21 takes in the space and every control, and the test from 0x80 up refuses
  // any non-ASCII text, such as multibyte UTF-8.
  if (c >= 0x80 || c < 0x21 || c == 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return true;
    default: return false;
  }
}

}  // namespace

// Stops at the first byte outside the set; an empty host gives false, so the caller checks for
// emptiness separately.
bool has_non_host_char(std::string_view host) {
  return std::any_of(host.begin(), host.end(),
                     [](char c) { return !(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'); });
}

bool is_dotted_ipv4(std::string_view host) {
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, end - start);
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (end == host.size()) break;
    start = end + 1;
  }
  return parts == 4;
}

// The loop runs while start <= size so that the segment after a final '/' is visited; after it,
// start becomes size + 1 and the loop ends. The empty path and empty segments are skipped. No
// spelling is longer than six bytes, so longer segments are not lowered. Lowering lets "%2E"
// match.
bool has_dot_segment(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kDotSegments = {".", "..", "%2e", ".%2e", "%2e.", "%2e%2e"};
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment.size() <= 6) {
      const std::string low = lowered(segment);
      if (std::find(kDotSegments.begin(), kDotSegments.end(), low) != kDotSegments.end()) return true;
    }
    start = end + 1;
  }
  return false;
}

std::optional<std::string> native_public_fare_url(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return is_refused_byte(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }

  const std::size_t separator = text.find("://");
  // A separator at 0 leaves no scheme. Only the first "://" counts.
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  // The scheme is matched in lower case, so "HTTPS" is accepted and written as "https".
  const std::string scheme = lowered(text.substr(0, separator));
  unsigned default_port = 0;
  if (scheme == "http") {
    default_port = 80;
  } else if (scheme == "https") {
    default_port = 443;
  } else {
    return std::nullopt;
  }

  const std::string_view rest = text.substr(separator + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  // '@' would bring user information and brackets an IPv6 literal, and both are refused.
  if (authority.find_first_of("@[]") != std::string_view::npos) return std::nullopt;

  // Without a ':', substr(0, npos) keeps the whole authority as the host. "x.org:" leaves an empty
  // port, read as no port. A host with a second ':' fails has_non_host_char.
  const std::size_t colon = authority.rfind(':');
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  if (host.empty() || has_non_host_char(host)) return std::nullopt;

  // A host whose last label is numeric must be a whole dotted IPv4 address.
  std::string_view trimmed = host;
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  const std::size_t last_dot = trimmed.rfind('.');
  const std::string_view last_label = last_dot == std::string_view::npos ? trimmed : trimmed.substr(last_dot + 1);
  // This refuses names such as "example.123". The last label is taken after the trailing dots are
  // trimmed, but is_dotted_ipv4 sees the untrimmed host, so "1.2.3.4." is refused.
  if (!last_label.empty() && all_digits(last_label) && !is_dotted_ipv4(host)) return std::nullopt;

  std::optional<unsigned> port_value;
  if (!port.empty()) {
    if (port.size() > 5 || !all_digits(port)) return std::nullopt;
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    if (value != default_port) port_value = value;
  }

  const std::string_view after = rest.substr(authority_end);
  const std::size_t path_end = std::min(after.find_first_of("?#"), after.size());
  const std::string_view path = after.substr(0, path_end);
  // Only the path is checked for dot segments; the query and the fragment may hold them.
  if (has_dot_segment(path)) return std::nullopt;
  const std::string_view tail = after.substr(path_end);
  // The query runs from '?' to the first '#', and the fragment keeps its '#'. When tail begins
  // with '#', the query is empty.
  const std::size_t hash = std::min(tail.find('#'), tail.size());
  const std::string_view query = tail.substr(0, hash);
  const std::string_view fragment = tail.substr(hash);

  std::string out = scheme;
  out += "://";
  // Only the host is lowered; the path, query and fragment keep their case.
  out += lowered(host);
  if (port_value) {
    out += ':';
    out += std::to_string(*port_value);
  }
  out += path.empty() ? std::string_view("/") : path;
  for (char c : query) {
    // Only apostrophes in the query become %27; apostrophes in the path and the fragment are kept.
    if (c == '\'') {
      out += "%27";
    } else {
      out += c;
    }
  }
  out += fragment;
  return out;
}

}  // namespace kesu::fares
