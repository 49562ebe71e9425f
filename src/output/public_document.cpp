// The envelope of the public documents, the kind dispatch and the finishing steps.
//
// The order of the steps is part of the contract: the trace copy is taken before anything
// is moved out of the result, numbers are integralised before the trace, the top-level
// `id` and the clock dates are added (so those keep their floats and 4294967295s), and
// a generated request id advances the process-wide counter even for documents that are
// dropped afterwards (info replaces the envelope, an unknown kind returns the result).
#include "output/public_document.h"

#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "json/writer.h"
#include "output/document_diagnostics.h"
#include "output/public_error.h"
#include "output/public_values.h"
#include "output/reach_matrix_documents.h"
#include "output/result_comparison.h"
#include "output/route_document.h"

namespace kesu::output {

namespace {

// Process-wide source of the last part of each generated request id. fetch_add hands every caller
// a distinct value, so two ids made in the same process within the same nanosecond still differ.
std::atomic<std::uint64_t> g_request_counter{0};

// True only for a string equal to `text`; null, numbers and every other kind give false.
bool is_string(const Value& value, std::string_view text) {
  const auto s = value.string_if();
  return s.has_value() && *s == text;
}

// Digits are collected least significant first and then pushed in reverse, with no leading zeros.
// The do-while makes 0 write "0". Example: 16 collects '0' then '1' and writes "10". Thirty-two
// slots cover all 128 bits.
void append_hex(std::string& out, unsigned __int128 value) {
  char digits[32];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[unsigned(value & 15)];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

// "kesu-{process id}-{wall-clock nanoseconds}-{counter}", each in lower-case hex.
std::string generated_request_id() {
  // fetch_add returns the value before the increment, so the first id of a process ends in "-0".
  const std::uint64_t counter = g_request_counter.fetch_add(1, std::memory_order_relaxed);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // A clock reading before the epoch gives 0. The 128-bit product holds seconds × 10^9 for any
  // 64-bit tv_sec without overflow.
  const unsigned __int128 nanoseconds =
      now.tv_sec < 0 ? 0 : static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + unsigned(now.tv_nsec);
  std::string id = "kesu-";
  append_hex(id, static_cast<unsigned>(getpid()));
  id.push_back('-');
  append_hex(id, nanoseconds);
  id.push_back('-');
  append_hex(id, counter);
  return id;
}

// Null when the member is absent or is not a string, so callers must test the optional before
// comparing it.
std::optional<std::string_view> diagnostics_level(const Value& request) { return request["diagnostics"].string_if(); }

// (cityRevision ?? revisionId) when a string, else city.revisionId when a string; else null.
Value city_revision(const Value& result) {
  // first_present_key skips null members, so a null cityRevision falls through to revisionId. A
  // non-null value that is not a string ends that search and falls back to city.revisionId.
  const Value& revision = first_present_key(result, {"cityRevision", "revisionId"});
  if (revision.is_string()) return revision;
  if (result["city"]["revisionId"].is_string()) return result["city"]["revisionId"];
  return nullptr;
}

// (computeMs ?? totalMs, plus openMs when a number) in microseconds, or null.
Value compute_microseconds(const Value& timing) {
  // Example: computeMs 1.25 and openMs 0.5 give (1.25 + 0.5) × 1000 = 1750. A null computeMs falls
  // through to totalMs. An openMs that is not a number counts as 0.
  const Value& measured = first_present_key(timing, {"computeMs", "totalMs"});
  if (!measured.is_number()) return nullptr;
  const double open = timing["openMs"].is_number() ? timing["openMs"].number() : 0.0;
  return round_saturating((measured.number() + open) * 1000.0);
}

// The requested time: a "time" string (HH:MM completed with ":00"), else minutes from
// "timeMinutes" or a numeric "time", else 08:00:00.
Value requested_time(const Value& query_source) {
  // "HH:MM" is recognised only by its length of 5. Any other string, including one with seconds,
  // is echoed unchanged.
  if (const auto time = query_source["time"].string_if()) return time->size() == 5 ? std::string(*time) + ":00" : std::string(*time);
  const Value seconds = seconds_from_minutes_field(query_source, {}, "timeMinutes", "time");
  // When neither the string nor the minute fields give a value, 28800 seconds (8 × 3600) formats
  // as 08:00:00.
  return format_clock_time(seconds.is_null() ? Value(28800) : seconds);
}

Value query_echo(const Value& result, const Value& query_source, const Value& origin, const Value& destination) {
  Value query = Value::object();
  // is_set means a null serviceDate in the query source falls back to the result's serviceDate,
  // which may itself be null.
  query.set("serviceDate", query_source.is_set("serviceDate") ? query_source["serviceDate"] : result["serviceDate"]);
  const Value& preference = query_source["timePreference"];
  // Every other value, absence included, echoes as depart_at.
  query.set("timePreference", is_string(preference, "arrive") || is_string(preference, "arrive_by") ? "arrive_by" : "depart_at");
  query.set("requestedTime", requested_time(query_source));
  const Value& data_mode = first_present_key(query_source, {"routingDataMode", "dataMode"});
  // routingDataMode takes precedence. If the first non-null one is not a string, the echo is
  // "scheduled"; dataMode is not tried again.
  query.set("dataMode", data_mode.is_string() ? data_mode : Value("scheduled"));
  if (!origin.is_null()) query.set("origin", public_place_label(origin));
  if (!destination.is_null()) query.set("destination", public_place_label(destination));
  return query;
}

// The request as its fingerprint sees it: stop references normalised, presentation options
// removed.
Value fingerprint_copy(const Value& request) {
  // The request is copied so that normalisation and the erasures below leave the caller's request
  // untouched.
  Value copy = request;
  (void)normalize_public_query(copy);  // a failure leaves the copy as far as it got
  if (copy.is_object()) {
    // Removing these members makes two requests that differ only in them share one fingerprint.
    for (const char* key : {"id", "kind", "diagnostics", "includeGeometry", "reachFormat", "includeLimitations"}) {
      copy.as_object().erase(key);
    }
  }
  return copy;
}

Value meta_block(const std::string& kind, const Value& request, const Value& revision, Value compute_us) {
  Value meta = Value::object();
  meta.set("engineVersion", kEngineVersion);
  meta.set("cityRevision", revision);
  // contains rather than is_set: a request id that is present but null is echoed as null. Only an
  // absent id draws a generated one.
  meta.set("requestId", request.contains("id") ? request["id"] : Value(generated_request_id()));
  Value fingerprinted = Value::object();
  fingerprinted.set("cityRevision", revision);
  fingerprinted.set("kind", kind);
  fingerprinted.set("query", fingerprint_copy(request));
  // Revision and kind are hashed with the query, so the same query against another revision or
  // kind gets another fingerprint.
  meta.set("queryFingerprint", query_fingerprint(fingerprinted));
  meta.set("computeUs", std::move(compute_us));
  meta.set("computeScope", "query_dispatch_including_materialization");
  for (const char* key : {"realtimeSnapshot", "scenario"}) {
    // Each of these members, when set, gets its own fingerprint under its name plus "Fingerprint",
    // e.g. "scenarioFingerprint".
    if (request.is_set(key)) meta.set(std::string(key) + "Fingerprint", query_fingerprint(request[key]));
  }
  return meta;
}

// A "compare" result that carries the engine's own counts instead of two documents.
Value precomputed_comparison(const Value& request, Value& result) {
  // The engine's counts are copied as given, nulls included.
  Value counts = Value::object();
  counts.set("comparable", result["commonCells"]);
  counts.set("newlyReachable", result["newlyReachableCells"]);
  counts.set("noLongerReachable", result["noLongerReachableCells"]);
  Value document = Value::object();
  document.set("schema", "kesu.compare.v1");
  document.set("status", "ok");
  document.set("counts", std::move(counts));
  const Value& minutes = result["meanChangeMinutes"];
  const double seconds = minutes.number() * 60.0;
  // Example: meanChangeMinutes 1.5 gives 90 seconds. A value that is not a number, or a product
  // that is not finite, gives null.
  document.set("meanChangeSeconds", minutes.is_number() && std::isfinite(seconds) ? Value(seconds) : Value());
  const auto level = diagnostics_level(request);
  // The whole engine result is moved in as the trace, so the caller's result is left moved-from.
  if (level && *level == "trace") document.set("trace", std::move(result));
  return document;
}

Value comparison_document(const Value& request, Value& result) {
  // A result with a "before" member holds two documents to compare; any other result carries the
  // engine's counts.
  if (!result.contains("before")) return precomputed_comparison(request, result);
  auto compared = compare_public_results(result["before"], result["after"]);
  // A failed comparison becomes an error document in the returned value, not a failure of the
  // call.
  if (!compared.ok()) return classify_public_error(compared.error().message);
  return std::move(compared).value();
}

// Finishing steps 1 to 3: realtime provenance, the result's data mode and time reserves.
void add_result_provenance(Value& document, const Value& result) {
  // Diagnostics are read from the nested "result" object when there is one, else from the outer
  // result.
  const Value& diagnostics = result_body(result)["diagnostics"];
  const Value& realtime = first_present_key(diagnostics, {"realtime", "realtimeRouting"});
  // These dereferences are unchecked. They rely on the caller running this only for route, reach
  // and matrix documents, whose envelope always has meta and query.
  Value& meta = *document.find("meta");
  Value& query = *document.find("query");
  if (!realtime.is_null()) meta.set("realtime", realtime);
  // The result's own data mode overrides the value that query_echo took from the request.
  if (result.is_set("dataMode")) query.set("dataMode", result["dataMode"]);
  const Value& reserves = diagnostics["timeReserves"];
  if (reserves.is_object()) {
    query.set("arrivalReserveSeconds", seconds_from_minutes_field(reserves, {}, "arrivalBufferMinutes"));
    query.set("planningArrivalTime", format_clock_time(seconds_from_minutes_field(reserves, {}, "planningArrivalMinutes")));
  }
}

}  // namespace

// The checks run in order, and the first failing check returns its message.
Result<void> validate_public_request_options(const Value& request) {
  if (!request.is_object()) return {};
  if (const Value* level = request.find("diagnostics")) {
    if (!(is_string(*level, "none") || is_string(*level, "summary") || is_string(*level, "profile") ||
          is_string(*level, "trace"))) {
      return CallError::generic("diagnostics must be none, summary, profile, or trace");
    }
  }
  if (const Value* format = request.find("reachFormat")) {
    // A present reachFormat must be "full" or "map", so an explicit null fails.
    if (!(is_string(*format, "full") || is_string(*format, "map"))) {
      return CallError::generic("reachFormat must be full or map");
    }
    // Only a literal true for either option conflicts with "map"; false or a non-boolean passes.
    if (is_string(*format, "map") &&
        (request["includeStreetEdges"] == Value(true) || request["includeNodes"] == Value(true))) {
      return CallError::generic("Street edges and nodes require reachFormat full");
    }
  }
  for (const char* key : {"includeGeometry", "includeLimitations"}) {
    // A flag that is present but not a boolean fails, null included.
    if (const Value* flag = request.find(key); flag && !flag->is_bool()) {
      return CallError::generic(std::string(key) + " must be boolean");
    }
  }
  return {};
}

Value format_public_document(std::string_view requested_kind, const Value& request, Value& result,
                             std::size_t input_bytes) {
  // compare and native skip the envelope and every finishing step. native returns the engine
  // result unchanged.
  if (requested_kind == "compare") return comparison_document(request, result);
  if (requested_kind == "native") return std::move(result);

  const auto level = diagnostics_level(request);
  const bool trace = level && *level == "trace";
  Value trace_copy;
  // The copy is taken before anything is moved out, so the trace shows the result as the engine
  // returned it.
  if (trace) trace_copy = result;
  // "isochrone" is read as reach, so its schema is "kesu.reach.v1".
  const std::string kind(requested_kind == "isochrone" ? "reach" : requested_kind);

  Value moved_query;
  const bool query_in_result = result["query"].is_object();
  // take leaves null under "query", so later readers of the result no longer see the query object.
  if (query_in_result) moved_query = result.take("query");
  const Value& query_source = query_in_result ? moved_query : request;

  const Value& geometry_option = request["includeGeometry"];
  // An explicit boolean wins for every kind. Without one, geometry is on only for route documents.
  const bool include_geometry = geometry_option.is_bool() ? geometry_option.as_bool() : kind == "route";
  const Value revision = city_revision(result);
  Value compute_us = compute_microseconds(result["timing"]);
  const Value origin = request.is_set("origin") ? request["origin"] : query_source["origin"];
  const Value destination = request.is_set("destination") ? request["destination"] : query_source["destination"];

  Value document = Value::object();
  document.set("schema", "kesu." + kind + ".v1");
  document.set("status", "ok");
  document.set("meta", meta_block(kind, request, revision, std::move(compute_us)));
  document.set("query", query_echo(result, query_source, origin, destination));
  const Value& body = result_body(result);
  // Mode precedence is the body's mode or travelMode, then the query source's mode, then
  // "transit".
  const Value& mode = first_present_key(body, {"mode", "travelMode"});
  document.set("mode", !mode.is_null()                 ? mode
                       : query_source.is_set("mode") ? query_source["mode"]
                                                     : Value("transit"));

  const DocumentSource source{request, result, query_source, include_geometry, origin, destination, input_bytes};
  // Only these kinds keep the envelope, which add_result_provenance needs for its meta and query
  // members.
  const bool enveloped = kind == "route" || kind == "reach" || kind == "matrix";
  if (kind == "route") {
    add_route_members(document, source);
  } else if (kind == "reach") {
    add_reach_members(document, source);
  } else if (kind == "matrix") {
    add_matrix_members(document, source);
  } else if (kind == "info" || kind == "inspect") {
    // The envelope built above is discarded, but the diagnostics, limitation and id steps below
    // still apply to the info document.
    document = info_document(result, revision);
  } else {
    // The result returned here has already lost its query object to the take above, while the
    // trace copy still holds it.
    return trace ? std::move(trace_copy) : std::move(result);
  }

  if (enveloped) add_result_provenance(document, result);
  add_diagnostics_blocks(document, level.value_or(std::string_view()), result);
  if (request["includeLimitations"] == Value(true)) {
    const Value* warnings = result.find("warnings");
    // An absent warnings member gives an empty array.
    document.set("datasetLimitations", warnings ? *warnings : Value::array());
  }
  // Integralisation runs before the trace, id and sequence are added, so those members keep their
  // original numbers.
  integralize_numbers(document);
  if (trace) document.set("trace", std::move(trace_copy));
  if (request.contains("id")) document.set("id", request["id"]);
  // sequence is copied only when it reads as a 64-bit integer of at least 0; otherwise it is
  // omitted.
  if (const auto sequence = result["sequence"].int64(); sequence && *sequence >= 0) {
    document.set("sequence", result["sequence"]);
  }
  // Clock dates are stamped last, after integralisation, and only on route documents.
  if (kind == "route") stamp_clock_dates(document, source);
  return document;
}

std::string query_fingerprint(const Value& value) {
  const std::string text = json::write_json(value);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The hash covers the writer's compact text, so two values share a fingerprint exactly when that
  // text is equal. A failed digest throws std::bad_alloc.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble is written first. Each byte becomes two digits, so a 32-byte SHA-256 digest
    // gives 64 characters.
    hex.push_back("0123456789abcdef"[digest[i] >> 4]);
    hex.push_back("0123456789abcdef"[digest[i] & 15]);
  }
  return hex;
}

void integralize_numbers(Value& value) {
  switch (value.kind()) {
    case Value::Kind::Float: {
      const double d = value.as_float();
      // Example: 3.0 becomes 3, 3.5 stays a float, and 1e300 stays a float because it is beyond
      // 2^53 − 1.
      if (std::abs(d) <= 9007199254740991.0 && d == std::trunc(d)) value = Value(static_cast<std::int64_t>(d));
      if (value.is_unsigned() && value.as_unsigned() == 4294967295u) value = Value();
      return;
    }
    case Value::Kind::Unsigned:
      if (value.as_unsigned() == 4294967295u) value = Value();
      return;
    case Value::Kind::Array:
      // The recursion goes as deep as the value nests.
      for (Value& element : value.as_array()) integralize_numbers(element);
      return;
    case Value::Kind::Object:
      for (json::Member& member : value.as_object()) integralize_numbers(member.value);
      return;
    default: return;
  }
}

Value first_present_value(Value& object, std::string_view first, std::string_view second) {
  // is_set skips null members, so a null first member falls through to the second. The member
  // taken out is left null under its key.
  if (object.is_set(first)) return object.take(first);
  if (object.is_set(second)) return object.take(second);
  return nullptr;
}

const Value& first_present_key(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // A member that is present but null counts as absent.
    if (const Value* member = object.find(key); member && !member->is_null()) return *member;
  }
  return json::null_value();
}

const Value& result_body(const Value& result) {
  const Value& inner = result["result"];
  // A "result" member that is not an object, such as a string, makes the outer result the body.
  return inner.is_object() ? inner : result;
}

Value& result_body(Value& result) {
  Value* inner = result.find("result");
  return inner && inner->is_object() ? *inner : result;
}

}  // namespace kesu::output
