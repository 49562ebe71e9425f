// The public result documents: one engine result and its request in, the document that the
// host hands to its own clients out ("kesu.route.v1", "kesu.reach.v1", "kesu.matrix.v1",
// "kesu.info.v1", "kesu.compare.v1", or "kesu.error.v1" for a comparison that fails).
//
// Every document but the comparison goes through one envelope (schema, status, mode, the
// echo of the query, meta with the request id and fingerprints) and one list of finishing
// steps; the kinds fill their own members in between (route_document.h,
// reach_matrix_documents.h). The engine result is consumed: members are moved out of it (leaving
// null under their keys) as they become parts of the document.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/call_error.h"
#include "json/value.h"

namespace kesu::output {

using json::Value;

inline constexpr std::string_view kEngineVersion = "0.5.2";

// The request option checks; a request that is not an object passes them all.
Result<void> validate_public_request_options(const Value& request);

// The document of one kind (a failed comparison becomes an error document). Throws
// DocumentLimitError for a document beyond the bounds of document_limits.h, some of which
// grow with `input_bytes`, the length of the input text the request and result were read from.
Value format_public_document(std::string_view kind, const Value& request, Value& result, std::size_t input_bytes);

// SHA-256 of the value's compact text, as 64 lower-case hexadecimal digits.
std::string query_fingerprint(const Value& value);

// Floats that hold an integer of at most 2^53 - 1 become integers; then every 4294967295
// (the engine's "no value") becomes null. Recursively, in place.
void integralize_numbers(Value& value);

// Moves out and returns the first of the two members that is set; null (nothing moved)
// when neither is.
Value first_present_value(Value& object, std::string_view first, std::string_view second);
// The first of the members that is set, else the shared null.
const Value& first_present_key(const Value& object, std::initializer_list<std::string_view> keys);

// The result's "result" member when that is an object, else the result itself.
const Value& result_body(const Value& result);
Value& result_body(Value& result);

// What the builders of the kind-specific members read while one document is built.
struct DocumentSource {
  const Value& request;
  Value& result;              // the engine result, consumed
  const Value& query_source;  // the result's "query" object (moved out of it), or the request
  bool include_geometry;
  const Value& origin;  // the raw endpoints: the request's when set, else the query source's
  const Value& destination;
  std::size_t input_bytes;  // of the input text: the budget of the journeys formatted
};

}  // namespace kesu::output
