// The terminal access file: UTF-8 JSON text holding one record of ten fields, as an object (in
// any order, other keys ignored, no key twice) or as an array of the ten values in field
// order. Integer fields take JSON integers only (no fraction, no exponent, no sign); the
// number arrays take any JSON number. The reader streams the parser's events straight into
// the columns, so a file costs its columns and nothing per value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_error.h"

namespace kesu::json {
class ParseText;
}

namespace kesu::access {

inline constexpr const char* kTerminalAccessSchema = "kesu.street.terminal-access.v1";

struct TerminalAccessFile {
  std::string schema_version;
  std::uint64_t public_node_count = 0;
  std::uint64_t public_edge_count = 0;
  std::vector<double> node_lons;
  std::vector<double> node_lats;
  std::vector<std::uint32_t> public_nodes;  // 0xFFFFFFFF: no public twin
  std::vector<std::uint32_t> edge_sources;
  std::vector<std::uint32_t> edge_targets;
  std::vector<double> edge_distances_m;
  std::vector<std::uint32_t> boundary_components;
};

// The record of `text`, or the description of its first problem with line and column, e.g.
// "missing field `edgeTargets` at line 9 column 1" (the error's message is that text alone).
Result<TerminalAccessFile> parse_terminal_access_file(std::string_view text);
// The same for a text pulled as the parser reaches it: the first problem ends the pulling.
Result<TerminalAccessFile> parse_terminal_access_file(json::ParseText& text);

}  // namespace kesu::access
