// Alternative journeys: the alternative-search options of a public request, the summary of
// a search that route results carry, and the choice of which candidate journeys are shown
// beside the primary one (ranked by distinct trips, or the Pareto front over arrival,
// boardings and walking with a quota rule).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/call_error.h"
#include "json/value.h"

namespace kesu::output {

using json::Value;

struct AlternativeOptions {
  std::string ranking;  // "pareto" or "ranked"
  bool ranked = false;
  std::uint32_t maximumJourneys = 0;  // alternatives + 1: the best journey and its alternatives
  double slackSeconds = 0;
  std::uint64_t alternatives = 0;  // 1 to 9
};

// The options of a request; none when it asks for no alternatives; an error message when an
// option is invalid or conflicts with the rest of the request.
Result<std::optional<AlternativeOptions>> parse_alternative_options(const Value& request);

// The published "alternativeSearch" object; of `given` (the engine's own summary, or null)
// only a string "status" and "reason" are carried over.
Value build_alternative_search(const AlternativeOptions& options, const Value& given);

// What `routeAlternativeRequest` hands to the host.
struct RouteAlternativeRequestResult {
  std::uint32_t count = 0;
  std::string ranking;
  double arrivalSlackSeconds = 0;
  std::optional<std::uint32_t> limit;  // ranked only
};

// The options of a request given as JSON text; none when it asks for no alternatives.
Result<std::optional<RouteAlternativeRequestResult>> route_alternative_request(std::string_view text);

// The five values that identify one transit leg of a public journey (each points at the
// shared null when absent).
struct TransitLegKey {
  const Value* trip;
  const Value* fromStop;
  const Value* toStop;
  const Value* departureTime;
  const Value* arrivalTime;
};

// The transit legs of a public journey, in leg order.
std::vector<TransitLegKey> transit_leg_keys(const Value& journey);

// What the selection compares of a public journey. Points into the journey: it must
// outlive the signature.
struct JourneySignature {
  std::string signatureText;              // compact JSON of the transit leg keys
  std::vector<const Value*> transitTrips;  // runs of one trip merged
  double arrivalSeconds = 0;              // +infinity when "arrivalTime" is unreadable
  double boardings = 0;
  double walkingSeconds = 0;
};

JourneySignature journey_alternative_signature(const Value& journey);

// Which candidates to show beside the primary journey (public forms; the primary may be
// null), as positions into `candidates` in the order they are shown. Of `search` only
// "maximumJourneys" and "ranking" are read.
std::vector<std::size_t> select_alternative_indices(const Value& primary, const std::vector<Value>& candidates,
                                                    const Value& search);
// The same, returning the chosen journeys themselves.
std::vector<Value> select_alternative_journeys(const Value& primary, std::vector<Value> candidates,
                                               const Value& search);

// Candidate public journeys with repeats left out: a journey is kept unless it is null or
// equals the primary journey or one kept before. Equal journeys are found through a hash of
// the parts that tell journeys apart most often, so that polylines are hashed and compared only
// where those parts agree: once two kept journeys share them, journeys that share them are
// found by a hash of the whole journey, so that thousands of candidates alike in those parts
// (differing in one leg's distance, say) are not all compared with each other.
class DistinctJourneys {
 public:
  explicit DistinctJourneys(const Value& primary);
  // Keeps the journey; false (and nothing kept) for null and repeats.
  bool keep(Value journey);
  std::vector<Value>& kept() { return kept_; }

 private:
  const Value& primary_;
  std::size_t primary_hash_;
  std::vector<Value> kept_;
  std::unordered_map<std::size_t, std::size_t> alone_;            // parts hash -> the one kept journey with it
  std::unordered_set<std::size_t> shared_;                         // parts hashes of two or more kept journeys
  std::unordered_multimap<std::size_t, std::size_t> by_whole_hash_;  // whole hash -> kept journeys of shared parts
};

}  // namespace kesu::output
