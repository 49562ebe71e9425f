// Query and result records of the forward timetable scans (earliest arrival, one-to-many),
// the journey step behind every chain column, and the small helpers the scans share.
// Fields are declared in the order in which they cross the JavaScript boundary; optional
// values stay std::optional so that an absent one is left out of the result object.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/call_error.h"

namespace kesu::timetable {

inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusBlocked = "blocked";
inline constexpr const char* kStatusUnsupported = "unsupported";
inline constexpr const char* kStatusComplete = "complete";
inline constexpr const char* kReasonOriginOutside = "origin_outside_kernel";
inline constexpr const char* kReasonDestinationOutside = "destination_outside_kernel";
inline constexpr const char* kReasonNoPathWithinLimit = "no_path_within_transfer_limit";
inline constexpr const char* kManyScanAlgorithm = "ondu_resident_generation_tagged_connection_scan_one_to_many";

inline constexpr const char* kMaximumBoardingsMessage = "maximumBoardings must be between 1 and 32.";
inline constexpr const char* kScalarQueryMessage = "Ondu timetable query arrays or bounds are inconsistent.";
inline constexpr const char* kManyQueryMessage = "Ondu one-to-many timetable query arrays or bounds are inconsistent.";
inline constexpr const char* kTerminalFlagsMessage = "Ondu timetable terminal transfer flags must match destinations.";
inline constexpr const char* kQueryMemoryMessage = "Ondu timetable query could not allocate its working memory.";
inline constexpr std::uint32_t kMaximumBoardingsLimit = 32;

using QueryClock = std::chrono::steady_clock;

// A walk of a query seed: finite and not below zero (-0 passes).
inline bool valid_walk_seconds(double walk) { return walk >= 0 && walk <= 1.7976931348623157e308; }

// Whether every seed stop lies inside a kernel of `stopCount` stops and every seed walk is
// valid; the callers have checked that the two arrays are equally long.
bool valid_seeds(std::uint32_t stopCount, const std::vector<std::uint32_t>& stops, const std::vector<double>& walks);

// Whether a stop-to-stop query's six seed arrays form two triples of equal length whose stops
// lie inside the kernel and whose walks are valid.
template <class Query>
bool valid_seed_triples(std::uint32_t stopCount, const Query& q) {
  const std::size_t origins = q.originStops.size(), destinations = q.destinationStops.size();
  return q.originWalkSeconds.size() == origins && q.originCandidateIndices.size() == origins &&
         q.destinationWalkSeconds.size() == destinations && q.destinationCandidateIndices.size() == destinations &&
         valid_seeds(stopCount, q.originStops, q.originWalkSeconds) &&
         valid_seeds(stopCount, q.destinationStops, q.destinationWalkSeconds);
}

// Copies the six seed arrays, the time window and the pre-ride flag from one stop-to-stop
// query record into another.
template <class From, class To>
void copy_query_seeds(const From& from, To& to) {
  to.originStops = from.originStops;
  to.originWalkSeconds = from.originWalkSeconds;
  to.originCandidateIndices = from.originCandidateIndices;
  to.destinationStops = from.destinationStops;
  to.destinationWalkSeconds = from.destinationWalkSeconds;
  to.destinationCandidateIndices = from.destinationCandidateIndices;
  to.departure = from.departure;
  to.horizon = from.horizon;
  to.allowPreRideTransfers = from.allowPreRideTransfers;
}

// A walk in whole seconds: half away from zero, saturating at the u32 range (walks are
// finite and not negative).
inline std::uint32_t rounded_walk_seconds(double walk) {
  const double rounded = std::round(walk);
  if (!(rounded > 0)) return 0;
  return rounded >= 4294967295.0 ? 0xFFFFFFFFu : std::uint32_t(rounded);
}

// Runs a query's body and turns a failed allocation into the query-memory error; the scans
// keep the kernel's workspaces valid at every allocation, so the kernel stays usable.
template <class Body>
auto guard_query_memory(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CallError::generic(kQueryMemoryMessage);
  } catch (const std::length_error&) {
    return CallError::generic(kQueryMemoryMessage);
  }
}

// Nanoseconds since `start` on the monotonic clock.
inline double elapsed_ns(QueryClock::time_point start) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(QueryClock::now() - start).count());
}

// Earliest-arrival query from seeded origin stops to seeded destination stops.
struct TimetableQueryInput {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<std::uint32_t> originCandidateIndices;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  std::vector<std::uint32_t> destinationCandidateIndices;
  double departure = 0;
  double horizon = 0;
  bool allowPreRideTransfers = false;
  std::optional<bool> allowPostRideTransfers;     // absent: allowed
  std::optional<std::uint32_t> maximumBoardings;  // absent: uncapped
};

enum ChainKind : std::uint32_t { kChainTransfer = 1, kChainRide = 2, kChainOrigin = 3 };

// One step of a journey chain, in the order of the chain columns.
struct ChainStep {
  std::uint32_t kind = 0;
  std::uint32_t fromStop = 0;  // 0xFFFFFFFF for the origin walk
  std::uint32_t toStop = 0;
  std::uint32_t tripOrCandidate = 0;  // ride: trip; origin walk: candidate index; transfer: 0xFFFFFFFF
  double boardSequence = 0;
  double alightSequence = 0;  // previous sequence + 0.5 at an in-run stop change
  std::uint32_t duration = 0;
  double arrival = 0;
};

struct TimetableQueryResult {
  bool supported = true;
  std::string status;
  std::vector<std::uint32_t> chainKinds;
  std::vector<std::uint32_t> chainFromStops;        // written as i32
  std::vector<std::uint32_t> chainToStops;          // written as i32
  std::vector<std::uint32_t> chainTripOrCandidate;  // written as i32
  std::vector<double> chainBoardSequences;
  std::vector<double> chainAlightSequences;
  std::vector<std::uint32_t> chainDurations;
  std::vector<double> chainArrivals;
  double queryNs = 0;
  double destinationSeedNs = 0;
  double originSeedNs = 0;
  double scanNs = 0;
  double chainNs = 0;
  std::uint32_t poppedStates = 0;
  std::uint32_t scannedDepartures = 0;
  std::uint32_t relaxedStops = 0;
  std::uint32_t expandedTripRuns = 0;
  std::uint32_t dominatedTripBoardings = 0;
  std::uint32_t explicitTransferChecks = 0;
  std::optional<std::string> reason;
  std::optional<double> bestArrival;
  std::optional<std::uint32_t> bestBoardings;
  std::optional<std::uint32_t> bestDestinationIndex;
};

// One-to-many query: destinations are CSR groups of destination stops.
struct TimetableManyQueryInput {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<std::uint32_t> destinationOffsets;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  std::vector<std::uint32_t> excludedTrips;
  double departure = 0;
  double horizon = 0;
  bool allowPreRideTransfers = false;
  std::optional<std::vector<bool>> allowPostRideTransfers;  // one flag per destination; absent: all allowed
  std::optional<std::uint32_t> maximumBoardings;
};

struct TimetableManyQueryResult {
  bool supported = true;
  std::string status;
  std::string algorithm;
  std::vector<double> bestArrivals;
  std::vector<std::uint32_t> chainKinds;
  std::vector<std::uint32_t> chainFromStops;
  std::vector<std::uint32_t> chainToStops;
  std::vector<std::uint32_t> chainTripOrCandidate;
  std::vector<double> chainBoardSequences;
  std::vector<double> chainAlightSequences;
  std::vector<std::uint32_t> chainDurations;
  std::vector<double> chainArrivals;
  double queryNs = 0;
  std::uint32_t scannedDepartures = 0;
  std::uint32_t excludedDepartures = 0;
  std::uint32_t relaxedStops = 0;
  std::uint32_t expandedTripRuns = 0;
  std::uint32_t dominatedTripBoardings = 0;
  std::uint32_t explicitTransferChecks = 0;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> bestDestinationIndex;
};

// Adds to a work counter that stops at 4294967295 instead of wrapping.
inline void add_saturating(std::uint32_t& counter, std::uint64_t amount) {
  const std::uint64_t sum = std::uint64_t(counter) + amount;
  counter = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(sum);
}

// The five work counters every timetable scan reports.
struct ScanCounters {
  std::uint32_t scannedDepartures = 0;
  std::uint32_t relaxedStops = 0;
  std::uint32_t expandedTripRuns = 0;
  std::uint32_t dominatedTripBoardings = 0;
  std::uint32_t explicitTransferChecks = 0;
};

// Copies the five work counters into a query result (either result record).
template <class ResultRecord>
void write_scan_counters(ResultRecord& result, const ScanCounters& counters) {
  result.scannedDepartures = counters.scannedDepartures;
  result.relaxedStops = counters.relaxedStops;
  result.expandedTripRuns = counters.expandedTripRuns;
  result.dominatedTripBoardings = counters.dominatedTripBoardings;
  result.explicitTransferChecks = counters.explicitTransferChecks;
}

// One chain column: field `member` of every step, in step order.
template <class Field>
std::vector<Field> collect_chain_column(const std::vector<ChainStep>& steps, Field ChainStep::*member) {
  std::vector<Field> column;
  column.reserve(steps.size());
  for (const ChainStep& step : steps) column.push_back(step.*member);
  return column;
}

// Fills the eight chain columns of a query result (either result record) from its steps.
template <class ResultRecord>
void write_chain_columns(ResultRecord& result, const std::vector<ChainStep>& steps) {
  result.chainKinds = collect_chain_column(steps, &ChainStep::kind);
  result.chainFromStops = collect_chain_column(steps, &ChainStep::fromStop);
  result.chainToStops = collect_chain_column(steps, &ChainStep::toStop);
  result.chainTripOrCandidate = collect_chain_column(steps, &ChainStep::tripOrCandidate);
  result.chainBoardSequences = collect_chain_column(steps, &ChainStep::boardSequence);
  result.chainAlightSequences = collect_chain_column(steps, &ChainStep::alightSequence);
  result.chainDurations = collect_chain_column(steps, &ChainStep::duration);
  result.chainArrivals = collect_chain_column(steps, &ChainStep::arrival);
}

// Latest-departure (arrive-by) query from seeded origin stops to seeded destination stops.
struct TimetableArriveByQueryInput {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<std::uint32_t> originCandidateIndices;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  std::vector<std::uint32_t> destinationCandidateIndices;
  double earliest = 0;
  double deadline = 0;
  bool allowPreRideTransfers = false;
  std::optional<bool> allowPostRideTransfers;     // absent: allowed
  std::optional<std::uint32_t> maximumBoardings;  // absent: uncapped
};

struct TimetableArriveByQueryResult {
  bool supported = true;
  std::string status;
  std::uint32_t candidateCount = 0;
  std::uint32_t verifiedCandidates = 0;
  double queryNs = 0;
  double engineQueryNs = 0;
  std::uint32_t scannedDepartures = 0;
  std::uint32_t relaxedStops = 0;
  std::uint32_t expandedTripRuns = 0;
  std::uint32_t dominatedTripBoardings = 0;
  std::uint32_t explicitTransferChecks = 0;
  std::optional<std::string> reason;
  std::optional<double> latestDeparture;
};

// Many-to-one latest departures: origins are CSR groups of origin stops, one destination.
struct TimetableArriveByManyQueryInput {
  std::vector<std::uint32_t> originOffsets;
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<bool> allowPreRideTransfers;  // one flag per origin group
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  double earliest = 0;
  double deadline = 0;
  std::vector<std::uint32_t> excludedTrips;
  std::optional<bool> allowPostRideTransfers;
  std::optional<std::uint32_t> maximumBoardings;
};

struct TimetableArriveByManyQueryResult {
  std::vector<double> latestDepartures;  // -infinity: none
  double queryNs = 0;
  std::uint32_t scannedDepartures = 0;
  std::uint32_t excludedDepartures = 0;
  std::uint32_t relaxedStops = 0;
  std::uint32_t expandedTripRuns = 0;
  std::uint32_t dominatedTripBoardings = 0;
  std::uint32_t explicitTransferChecks = 0;
};

// Stop-group to stop-group matrix, earliest arrivals or (arriveBy) latest departures.
struct TimetableMatrixQueryInput {
  std::vector<std::uint32_t> originOffsets;
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<bool> allowPreRideTransfers;  // one flag per origin group
  std::vector<std::uint32_t> destinationOffsets;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  double departure = 0;  // arriveBy: the earliest allowed departure
  double horizon = 0;    // arriveBy: the arrival deadline
  bool arriveBy = false;
  std::optional<std::vector<bool>> allowPostRideTransfers;  // one flag per destination group
  std::optional<std::uint32_t> maximumBoardings;
  std::optional<bool> includeJourneys;
};

// One leg of a certified matrix journey; absent stops mark the walks from and to the
// query's own points.
struct TimetableJourneyLeg {
  bool ride = false;  // written as kind "ride" or "walk"
  double departure = 0;
  double arrival = 0;
  std::optional<std::uint32_t> fromStop;
  std::optional<std::uint32_t> toStop;
  std::optional<std::uint32_t> trip;
  std::optional<double> boardSequence;
  std::optional<double> alightSequence;
};

struct TimetableJourney {
  double departure = 0;
  double arrival = 0;
  std::uint32_t boardings = 0;
  double walkingSeconds = 0;
  double rideSeconds = 0;
  double waitingSeconds = 0;
  std::vector<TimetableJourneyLeg> legs;
};

struct TimetableMatrixQueryResult {
  std::vector<double> times;  // row-major: origin group x destination groups + destination group
  std::uint32_t forwardSearches = 0;
  std::uint32_t reverseSearches = 0;
  double queryNs = 0;
  // Sums of the searches' counters, as floats so that they never wrap.
  double scannedDepartures = 0;
  double relaxedStops = 0;
  double expandedTripRuns = 0;
  double dominatedTripBoardings = 0;
  double explicitTransferChecks = 0;
  std::optional<std::vector<std::optional<TimetableJourney>>> journeys;
};

// Absent: no cap. Present: 1 to 32 is the cap, anything else an error.
Result<std::optional<std::uint32_t>> check_maximum_boardings(std::optional<std::uint32_t> maximumBoardings);

// The result of a query that could not be placed in the kernel: only queryNs is measured.
TimetableQueryResult unsupported_scan_result(QueryClock::time_point start, bool supported, std::string reason);

}  // namespace kesu::timetable
