// The JSON foundation, route choice selection and public documents, measured in C++ with no
// Node-API cost. bench/json.js writes the documents that this reads:
//   bench_json select <choices.json>     (a selectDetailedRouteChoices document)
//   bench_json format <document.json>    (a formatPublicResult document)
// Prints one JSON object: inputMB, outputMB (the canonical text), saxOnlyMBps (nlohmann/json's
// parser driving a handler that keeps nothing: the floor under the reader), parseMBps (the reader alone),
// freeMs (dropping the parsed value), writeMBps, and selectMs or formatMs (the call's body,
// from the parse to the free), each the median of repeated runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "median_time.h"
#include "output/presentation.h"
#include "read_file.h"

using kesu::bench::median_seconds;

namespace {

// A SAX handler that keeps nothing.
struct NullHandler {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string call = argc == 3 ? argv[1] : "";
  if (call != "select" && call != "format") {
    std::cerr << "usage: bench_json select|format <document.json>\n";
    return 2;
  }
  const auto run = call == "select" ? kesu::output::select_detailed_route_choices : kesu::output::format_public_result;
  const std::string text = kesu::bench::read_whole_file(argv[2]);
  if (auto done = run(text); !done.ok()) {
    std::cerr << done.error().message << "\n";
    return 1;
  }
  const kesu::json::Value document = std::move(kesu::json::read_json(text).value());

  const double sax = median_seconds(5, 0.5, [&] {
    NullHandler handler;
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler);
  });
  kesu::json::Value scratch;
  const double parse = median_seconds(5, 0.5, [&] { scratch = std::move(kesu::json::read_json(text).value()); },
                                      [&] { scratch = kesu::json::Value(); });
  const double free = median_seconds(5, 0.5, [&] { scratch = kesu::json::Value(); },
                                     [&] { scratch = std::move(kesu::json::read_json(text).value()); });
  std::string written;
  const double write = median_seconds(5, 0.5, [&] { written = kesu::json::write_json(document); });
  std::string output;
  const double call_seconds = median_seconds(5, 0.5, [&] { output = run(text).value(); });

  std::printf(
      "{\"inputMB\":%.3f,\"outputMB\":%.3f,\"saxOnlyMBps\":%.1f,\"parseMBps\":%.1f,\"freeMs\":%.3f,\"writeMBps\":%.1f,\"%sMs\":%.3f,"
      "\"%sBytes\":%zu}\n",
      text.size() / 1e6, written.size() / 1e6, text.size() / 1e6 / sax, text.size() / 1e6 / parse, free * 1e3, written.size() / 1e6 / write,
      call.c_str(), call_seconds * 1e3, call.c_str(), output.size());
  return 0;
}
