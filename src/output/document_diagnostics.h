// The engine's own accounting in a public document, by the request's diagnostics level:
// "summary" adds the `diagnostics` counters, "profile" adds the `profile` timings in
// microseconds as well ("trace", which also carries the untouched result, is placed by the
// document builder).
#pragma once

#include <string_view>

#include "json/value.h"

namespace kesu::output {

using json::Value;

// Adds the blocks of the level ("", "none", "summary", "profile" or "trace") to the document.
void add_diagnostics_blocks(Value& document, std::string_view level, const Value& result);

// Flattens every "...Ms" and "...Ns" number of the value, recursively, into `out` as
// "{prefix}.{path}Us" integer microseconds; members are visited in ascending key order, so a
// later "...Ns" replaces an earlier "...Ms" of the same name (the builder keeps the last of
// equal keys). A name it would write or recurse under that is longer than kMaxTimingNameBytes
// throws DocumentLimitError. The names are appended and sorted once when `out` is finished: in
// key order the "diagnostics." names come before the "timing." ones written first, and placing
// each in a sorted object as it comes would move all of those every time.
void timings_to_microseconds(const Value& value, std::string_view prefix, json::ObjectBuilder& out);

}  // namespace kesu::output
