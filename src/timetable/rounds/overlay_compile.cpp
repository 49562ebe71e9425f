// Overlay checks and expansion. A direction's runs start at start + headway * k; a run gives a
// connection for every position whose departure falls between the query's rounded departure
// and horizon, and is numbered only when it gives one. Runs that can give none are jumped
// over with the same f64 expressions, so a tiny headway cannot stall the call.
#include "timetable/rounds/overlay_compile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace kesu::timetable {

namespace {

// Each check below returns on its first failure with one of these fixed messages, so a caller sees
// only the first inconsistency found.
constexpr const char* kStopLimitMessage = "Ondu timetable overlay exceeds the 4096-stop query limit.";
constexpr const char* kStopCountMessage = "Ondu timetable overlay stop count overflowed.";
constexpr const char* kIdentityMessage = "Ondu timetable overlay stop identities are inconsistent.";
constexpr const char* kDirectionMessage = "Ondu timetable overlay direction arrays are inconsistent.";
constexpr const char* kTwoStopsMessage = "Each Ondu timetable overlay direction must contain at least two stops.";
constexpr const char* kOffsetsMessage =
    "Ondu timetable overlay stop offsets must start at zero and be finite and nondecreasing.";
constexpr const char* kArrivalsMessage = "Ondu timetable overlay arrivals must fall between adjacent departures.";
constexpr const char* kServiceMessage = "Ondu timetable overlay service windows and headways are inconsistent.";
constexpr const char* kRunDomainMessage = "Ondu timetable overlay service expansion exceeds the finite run domain.";
constexpr const char* kConnectionLimitMessage = "Ondu timetable overlay exceeds the 1000000-connection query limit.";
constexpr const char* kRunCountMessage = "Ondu timetable overlay run count overflowed.";
constexpr const char* kInstanceMessage = "Ondu timetable overlay service instance overflowed.";
constexpr const char* kSupplementalMessage = "Ondu timetable overlay supplemental transfer arrays are inconsistent.";
constexpr const char* kOverlayQueryMessage = "Ondu overlay one-to-many timetable query arrays or bounds are inconsistent.";
constexpr const char* kCandidateMessage = "Ondu overlay candidate-index arrays are inconsistent.";

// The largest run index, used as the upper end of the run searches and as the point where counting
// further runs would overflow.
constexpr std::uint64_t kLastRun = std::numeric_limits<std::uint64_t>::max();

// NaN and both infinities fail the finiteness test, so only real values from zero up pass.
bool finite_not_negative(double value) { return std::isfinite(value) && value >= 0; }

// Appends with the growth rule the transient byte figure reports: a full list's room becomes
// the larger of twice the room and 4.
template <class T>
void push_with_room(std::vector<T>& list, const T& value) {
  // Reserving before push_back keeps growth under this rule rather than the library's: room 0
  // becomes 4, 4 becomes 8, 8 becomes 16.
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(2 * list.capacity(), 4));
  list.push_back(value);
}

// Whether CSR offsets start at 0, end at `count` and never decrease.
bool valid_offsets(const std::vector<std::uint32_t>& offsets, std::size_t entries, std::size_t count) {
  // The size test runs first, so front() and back() are never read from an empty list. With
  // entries 2 and count 5, {0,3,5} passes and {0,6,5} fails the sort test.
  if (offsets.size() != entries + 1 || offsets.front() != 0 || offsets.back() != count) return false;
  return std::is_sorted(offsets.begin(), offsets.end());
}

// The smallest run index from `from` on whose start makes `reached` true, for a test that stays
// true once it is (run starts never fall as the index grows); none before the index runs out.
template <class Reached>
std::optional<std::uint64_t> first_run_where(std::uint64_t from, Reached reached) {
  // If even the last index does not reach, no run in the domain does. Otherwise the answer stays
  // within [low, high] while the range shrinks, and the search returns `from` itself when `from`
  // already reaches.
  if (!reached(kLastRun)) return std::nullopt;
  std::uint64_t low = from, high = kLastRun;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (reached(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// nextRun_ is kept across calls to direction(), so overlay run numbers go on counting from one
// direction to the next in call order. Stops are numbered after the kernel's `stops` base stops.
class OverlayExpansion {
 public:
  OverlayExpansion(const TimetableOverlayManyQueryInput& q, std::uint64_t stops, double dq, double hq)
      : q_(q), stops_(stops), dq_(dq), hq_(hq) {}

  Result<void> direction(std::size_t d, CompiledOverlay& out);

 private:
  double departure_offset(std::size_t i) const { return q_.directionStopOffsetsSeconds[i]; }
  // Without an arrival array, a position arrives when it departs, so there is no dwell.
  double arrival_offset(std::size_t i) const {
    return q_.directionArrivalOffsetsSeconds ? (*q_.directionArrivalOffsetsSeconds)[i] : departure_offset(i);
  }
  // A missing flag array allows every position; otherwise only the value 1 allows, and any other
  // byte denies.
  bool flag(const std::optional<std::vector<std::uint8_t>>& flags, std::size_t i) const {
    return !flags || (*flags)[i] == 1;
  }

  const TimetableOverlayManyQueryInput& q_;
  std::uint64_t stops_;
  double dq_;
  double hq_;
  std::uint64_t nextRun_ = 0;
};

Result<void> OverlayExpansion::direction(std::size_t d, CompiledOverlay& out) {
  const std::size_t first = q_.directionOffsets[d], end = q_.directionOffsets[d + 1];
  // The offsets were checked to be nondecreasing before this runs, so the unsigned difference
  // cannot wrap.
  if (end - first < 2) return CallError::generic(kTwoStopsMessage);
  for (std::size_t i = first; i < end; ++i) {
    if (!finite_not_negative(departure_offset(i)) || (i > first && departure_offset(i) < departure_offset(i - 1))) {
      return CallError::generic(kOffsetsMessage);
    }
  }
  // A zero first offset makes a run's start its first departure, which the loop and the searches
  // below rely on.
  if (departure_offset(first) != 0) return CallError::generic(kOffsetsMessage);
  for (std::size_t i = first; i < end; ++i) {
    const double arrival = arrival_offset(i);
    // Each arrival lies between the previous departure and this one: with offsets 0, 300, 600, the
    // arrival at the middle position must lie in [0, 300]. At the first position it must be 0.
    if (!finite_not_negative(arrival) || arrival > departure_offset(i) ||
        (i > first && arrival < departure_offset(i - 1))) {
      return CallError::generic(kArrivalsMessage);
    }
  }

  const double start = q_.serviceStartSeconds[d], last = q_.serviceEndSeconds[d];
  const double headway = q_.serviceHeadwaySeconds[d];
  // Writing the test as !(headway > 0) also rejects a NaN headway.
  if (!std::isfinite(start) || !std::isfinite(last) || !(headway > 0) || !std::isfinite(headway) || last < start ||
      start < 0) {
    return CallError::generic(kServiceMessage);
  }
  const std::pair<const char*, double> serviceTimes[] = {{"service start", start}, {"service end", last},
                                                         {"service headway", headway}};
  for (const auto& [label, value] : serviceTimes) {
    // The service times must also fit a whole-second u32 time. Their rounded values are discarded
    // and the unrounded doubles are used below.
    if (auto checked = check_overlay_time(label, value); !checked) return std::move(checked).error();
  }

  // Runs that reach even their last stop before the departure are never looked at.
  std::uint64_t k = 0;
  const double span = departure_offset(end - 1);
  // Example: dq 1000, span 600, start 0, headway 150 gives ceil(400 / 150) = 3. Run 2's last stop
  // departs at 900, which is before 1000, and run 3's departs at 1050.
  if (start < dq_ - span) {
    const double skipped = std::ceil((dq_ - span - start) / headway);
    // The skip count is capped at the u32 range before the conversion.
    if (skipped > 4294967295.0) return CallError::generic(kRunDomainMessage);
    k = std::uint64_t(skipped);
  }
  // A run's start is always recomputed from its index by this one product, never accumulated, so
  // the loop and the searches see identical values.
  auto run_start = [&](std::uint64_t run) { return start + headway * double(run); };
  // The first position of a run that departs no earlier than the query: those before it are a
  // prefix, since offsets never fall, so a run costs what it gives, not its direction's length.
  auto first_departing = [&](double runStart) {
    // The search leaves out the last position, which only arrives. It returns the absolute index,
    // and returns end - 1 when every earlier position departs before the query.
    return std::size_t(std::partition_point(q_.directionStopOffsetsSeconds.begin() + first,
                                            q_.directionStopOffsetsSeconds.begin() + (end - 1),
                                            [&](double offset) { return runStart + offset < dq_; }) -
                       q_.directionStopOffsetsSeconds.begin());
  };
  // Since the first offset is 0, the second test stops at the first run that starts after the
  // horizon.
  for (double runStart = run_start(k); runStart <= last && runStart + departure_offset(first) <= hq_;
       runStart = run_start(k)) {
    bool produced = false;
    const std::size_t firstDeparting = first_departing(runStart);
    for (std::size_t i = firstDeparting; i + 1 < end; ++i) {
      const double t = runStart + departure_offset(i);
      // Offsets never fall, so once one position passes the horizon, so do all later ones in this
      // run.
      if (t > hq_) break;
      auto departure = check_overlay_time("connection departure", t);
      if (!departure) return std::move(departure).error();
      auto arrival = check_overlay_time("connection arrival", runStart + arrival_offset(i + 1));
      if (!arrival) return std::move(arrival).error();
      // The board flag is read at the departing position and the alight flag at the arriving one.
      // The sequence value is the position counted from the direction's start.
      push_with_room(out.connections,
                     OverlayConnection{stops_ + q_.directionStops[i], stops_ + q_.directionStops[i + 1], nextRun_,
                                       *departure, *arrival, std::uint32_t(i - first), flag(q_.directionCanBoard, i),
                                       flag(q_.directionCanAlight, i + 1)});
      // The limit is tested after the append, so the list holds one connection too many when the
      // error returns.
      if (out.connections.size() > kOverlayConnectionLimit) return CallError::generic(kConnectionLimitMessage);
      produced = true;
    }
    // Numbering only producing runs keeps runDirections and nextRun_ in step, so runDirections[r]
    // is the direction of overlay run r.
    if (produced) {
      push_with_room(out.runDirections, std::uint32_t(d));
      if (nextRun_ == kLastRun) return CallError::generic(kRunCountMessage);
      ++nextRun_;
      if (k == kLastRun) return CallError::generic(kInstanceMessage);
      ++k;
      continue;
    }
    // A run without a connection: until one of its positions reaches the departure, or the
    // service or horizon ends, the following runs give none either. Of the positions before
    // the departure, the last (the largest offset) reaches it first.
    if (k == kLastRun) return CallError::generic(kInstanceMessage);
    // This test stays true once true, because run starts grow with the index.
    std::optional<std::uint64_t> next = first_run_where(k + 1, [&](std::uint64_t run) {
      const double s = run_start(run);
      return s > last || s + departure_offset(first) > hq_;
    });
    if (firstDeparting > first) {
      // Example: with dq 1000, a run start of 500 and this offset at 400, the search wants the
      // first run whose start is at least 600.
      const double offset = departure_offset(firstDeparting - 1);
      const auto reaches = first_run_where(k + 1, [&](std::uint64_t run) { return run_start(run) + offset >= dq_; });
      // The earlier of the two targets wins, so the loop either resumes at a run that produces or
      // ends there.
      if (reaches && (!next || *reaches < *next)) next = reaches;
    }
    // When neither target lies within the u64 run domain, the call fails instead of looping.
    if (!next) return CallError::generic(kInstanceMessage);
    k = *next;
  }
  return {};
}

}  // namespace

Result<std::uint32_t> check_overlay_time(const char* label, double value) {
  // The upper test lets a value such as 4294967295.4 through, which rounds down to the largest
  // u32. A value of 12.5 becomes 13.
  if (!std::isfinite(value) || value < 0 || value > 4294967295.0) {
    return CallError::generic(std::string("Ondu timetable overlay ") + label + " must be a finite non-negative u32 time.");
  }
  return std::uint32_t(std::round(value));
}

std::size_t find_overlay_departure(const std::vector<OverlayConnection>& connections, double time) {
  // The list must be sorted by departure, as compile_overlay leaves it. A time of 100.2 lands on
  // the first connection departing at 101 or later.
  return std::size_t(std::partition_point(connections.begin(), connections.end(),
                                          [time](const OverlayConnection& c) { return double(c.departure) < time; }) -
                     connections.begin());
}

Result<CompiledOverlay> compile_overlay(const TimetableKernel& kernel, const TimetableOverlayManyQueryInput& q) {
  const std::uint64_t stops = kernel.stopCount;
  if (q.overlayStopCount > kOverlayStopLimit) return CallError::generic(kStopLimitMessage);
  std::uint64_t stopTotal = 0;
  // The stop total is summed in u64, with the overflow caught rather than wrapped.
  if (__builtin_add_overflow(stops, std::uint64_t(q.overlayStopCount), &stopTotal)) {
    return CallError::generic(kStopCountMessage);
  }
  if (q.overlayBaseStops.size() != q.overlayStopCount ||
      std::any_of(q.overlayBaseStops.begin(), q.overlayBaseStops.end(),
                  [stops](std::int32_t base) { return base < -1 || (base >= 0 && std::uint64_t(base) >= stops); })) {
    return CallError::generic(kIdentityMessage);
  }

  const std::size_t directions = q.serviceStartSeconds.size();
  const std::size_t positions = q.directionStops.size();
  // An optional per-position array may be absent; if present it must have one entry per position.
  const auto sized = [positions](const auto& optional) { return !optional || optional->size() == positions; };
  if (!valid_offsets(q.directionOffsets, directions, positions) || q.directionStopOffsetsSeconds.size() != positions ||
      !sized(q.directionArrivalOffsetsSeconds) || q.serviceEndSeconds.size() != directions ||
      q.serviceHeadwaySeconds.size() != directions || !sized(q.directionCanBoard) || !sized(q.directionCanAlight) ||
      std::any_of(q.directionStops.begin(), q.directionStops.end(),
                  [&](std::uint32_t stop) { return stop >= q.overlayStopCount; })) {
    return CallError::generic(kDirectionMessage);
  }
  // The departure and horizon are rounded to whole seconds first, and expansion compares run times
  // against these rounded values.
  auto dq = check_overlay_time("query departure", q.departure);
  if (!dq) return std::move(dq).error();
  auto hq = check_overlay_time("query horizon", q.horizon);
  if (!hq) return std::move(hq).error();

  CompiledOverlay out;
  out.stopTotal = stopTotal;
  OverlayExpansion expansion(q, stops, double(*dq), double(*hq));
  for (std::size_t d = 0; d < directions; ++d) {
    if (auto expanded = expansion.direction(d, out); !expanded) return std::move(expanded).error();
  }
  // Ties in departure fall to the run and then the sequence, so the order does not depend on the
  // order of the directions.
  std::sort(out.connections.begin(), out.connections.end(), [](const OverlayConnection& a, const OverlayConnection& b) {
    if (a.departure != b.departure) return a.departure < b.departure;
    if (a.run != b.run) return a.run < b.run;
    return a.sequence < b.sequence;
  });
  // Overlay runs are counted after the kernel's runs.
  if (__builtin_add_overflow(std::uint64_t(kernel.runCount), std::uint64_t(out.runDirections.size()), &out.runTotal)) {
    return CallError::generic(kRunCountMessage);
  }

  const std::vector<std::uint32_t>& offsets = q.supplementalTransferOffsets;
  // The supplemental transfers form a CSR over all stopTotal stops, base and overlay together,
  // with targets anywhere in that range.
  if (!valid_offsets(offsets, stopTotal, q.supplementalTransferTo.size()) ||
      q.supplementalTransferDuration.size() != q.supplementalTransferTo.size() ||
      std::any_of(q.supplementalTransferTo.begin(), q.supplementalTransferTo.end(),
                  [stopTotal](std::uint32_t to) { return to >= stopTotal; })) {
    return CallError::generic(kSupplementalMessage);
  }
  out.supplemental.reserve(q.supplementalTransferTo.size());
  for (std::size_t j = 0; j < q.supplementalTransferTo.size(); ++j) {
    out.supplemental.push_back(TransferWord::make(q.supplementalTransferTo[j], q.supplementalTransferDuration[j]));
  }
  out.sameStopFlags.assign(q.supplementalTransferTo.size(), 0);
  for (std::uint64_t stop = 0; stop < stopTotal; ++stop) {
    const std::int64_t identity = base_identity(q, kernel.stopCount, stop);
    for (std::uint32_t j = offsets[stop]; j < offsets[stop + 1]; ++j) {
      // A flag is set only for a zero-second transfer whose two ends give the same non-negative
      // identity from base_identity.
      out.sameStopFlags[j] = q.supplementalTransferDuration[j] == 0 && identity >= 0 &&
                             identity == base_identity(q, kernel.stopCount, q.supplementalTransferTo[j]);
    }
  }
  return out;
}

Result<void> validate_overlay_query(const TimetableKernel& kernel, const TimetableOverlayManyQueryInput& q,
                                    std::uint64_t stopTotal) {
  // An empty offsets list counts as zero destinations here, and the check further down then
  // rejects it.
  const std::size_t destinations = q.destinationOffsets.empty() ? 0 : q.destinationOffsets.size() - 1;
  if (q.allowPostRideTransfers && q.allowPostRideTransfers->size() != destinations) {
    return CallError::generic(kTerminalFlagsMessage);
  }
  const auto inside = [stopTotal](const std::vector<std::uint32_t>& stops) {
    return std::all_of(stops.begin(), stops.end(), [stopTotal](std::uint32_t stop) { return stop < stopTotal; });
  };
  const auto walks = [](const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), valid_walk_seconds);
  };
  const std::size_t trips = kernel.many.tripExclusionStamp.size();
  // A list of at least 2 offsets means at least one destination. A NaN horizon passes the ordering
  // test but fails the finiteness test.
  if (q.originStops.size() != q.originWalkSeconds.size() || q.destinationStops.size() != q.destinationWalkSeconds.size() ||
      q.destinationOffsets.size() < 2 || !valid_offsets(q.destinationOffsets, destinations, q.destinationStops.size()) ||
      !inside(q.originStops) || !inside(q.destinationStops) || !walks(q.originWalkSeconds) ||
      !walks(q.destinationWalkSeconds) ||
      std::any_of(q.excludedTrips.begin(), q.excludedTrips.end(), [trips](std::uint32_t trip) { return trip >= trips; }) ||
      !std::isfinite(q.departure) || q.horizon < q.departure || !std::isfinite(q.horizon) || q.departure < 0) {
    return CallError::generic(kOverlayQueryMessage);
  }
  if ((q.originCandidateIndices && q.originCandidateIndices->size() != q.originStops.size()) ||
      (q.destinationCandidateIndices && q.destinationCandidateIndices->size() != q.destinationStops.size())) {
    return CallError::generic(kCandidateMessage);
  }
  return {};
}

}  // namespace kesu::timetable
