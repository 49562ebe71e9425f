// Builds the departure index and the transfer index of a timetable. Transfers are kept in
// one flat list in insertion order and grouped by their source stop at the end, which
// keeps per-stop insertion order without a list per stop.
#include "timetable/preparation/preparation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "timetable/preparation/stop_pairs.h"

namespace kesu::timetable {
namespace {

// Marks a transfer row that has no stop at one end. Stop counts above 4294967294 are rejected, so
// no real stop index can equal it. check_stops accepts it only where allowNone is set.
constexpr std::uint32_t kNoStop = 0xFFFFFFFF;
// Used by transfer_duration_seconds to saturate durations at 4294967295.
constexpr double kTwoPow32 = 4294967296.0;

// The most station walks one call asks for. Every ordered pair of a station's members asks for
// one, so one station of 8,000 members (a request of 170 kB) would ask for 64 million; 2^21 keep
// the table to about 120 MiB, far above what real stations give. A pair that gets no walk
// (forbidden, already joined, or without coordinates) still costs its look-ups, so it counts:
// 90,000 members without coordinates would otherwise be paired for minutes to add nothing.
constexpr std::uint64_t kStationWalkLimit = 1ull << 21;

// One directed walk. Seconds stay a double until grouping, where transfer_duration_seconds turns
// them into whole seconds.
struct TransferEntry {
  std::uint32_t from;
  std::uint32_t to;
  double seconds;
};

// entries_ keeps transfers in the order they were first added, and index_ maps each pair's key to
// its position there. A repeated pair therefore updates its entry in place instead of adding a
// second one.
class TransferTable {
 public:
  bool contains(std::uint32_t from, std::uint32_t to) const { return index_.count(pair_key(from, to)) != 0; }

  // Adds the pair, or lowers the seconds of the pair already present (keeping its place).
  void add_or_lower(std::uint32_t from, std::uint32_t to, double seconds) {
    // The new pair's slot is the current entries_.size(); for a pair already present nothing is
    // inserted and it->second is its earlier slot. Example: rows (3,5,90) then (3,5,60) leave one
    // entry of 60, and a later (3,5,80) leaves it at 60.
    auto [it, inserted] = index_.try_emplace(pair_key(from, to), entries_.size());
    if (inserted) {
      entries_.push_back({from, to, seconds});
    } else if (seconds < entries_[it->second].seconds) {
      entries_[it->second].seconds = seconds;
    }
  }

  // Called only for station walks after contains() found no entry for the pair, so the pair is new
  // and a walk never replaces an explicit transfer.
  void add(std::uint32_t from, std::uint32_t to, double seconds) {
    index_.emplace(pair_key(from, to), entries_.size());
    entries_.push_back({from, to, seconds});
  }

  const std::vector<TransferEntry>& entries() const { return entries_; }

 private:
  std::vector<TransferEntry> entries_;
  std::unordered_map<std::uint64_t, std::size_t, PairHash> index_;
};

// Every index must be below stopCount, and kNoStop passes only when allowNone is set; an empty
// list passes.
bool check_stops(const std::vector<std::uint32_t>& stops, std::uint64_t stopCount, bool allowNone) {
  return std::all_of(stops.begin(), stops.end(),
                     [&](std::uint32_t s) { return (allowNone && s == kNoStop) || s < stopCount; });
}

// Every column is checked before anything large is built. Then come the departure index, explicit
// transfers, station walks, and finally grouping by source stop. Each check fails with an
// InvalidArg built by timetable_preparation_error.
Result<TimetablePreparationResult> prepare(TimetablePreparationInput& in) {
  const std::uint64_t connections = in.departureSeconds.size();
  const std::uint64_t stops = in.retainedStops.size();
  // Fewer than 2^32 connections lets positions fit in uint32. coordinates holds one (lon, lat)
  // pair per stop, in that order.
  if (connections >= 4294967296ULL || stops > 4294967294ULL || in.coordinates.size() != 2 * stops ||
      in.fromStop.size() != connections || in.canBoard.size() != connections) {
    return timetable_preparation_error("inconsistent stop or departure arrays");
  }
  // Zero, negative, infinite and NaN speeds are all rejected; a zero speed would make every walk
  // infinite.
  if (!std::isfinite(in.walkingSpeedKph) || !(in.walkingSpeedKph > 0)) {
    return timetable_preparation_error("walking speed must be finite and positive");
  }
  // retainedStops and canBoard are 0/1 flags, and any other byte is refused.
  auto above_one = [](std::uint8_t v) { return v > 1; };
  if (std::any_of(in.retainedStops.begin(), in.retainedStops.end(), above_one) ||
      std::any_of(in.canBoard.begin(), in.canBoard.end(), above_one) || !check_stops(in.fromStop, stops, false)) {
    return timetable_preparation_error("invalid stop index or permission mask");
  }
  if (in.transferTo.size() != in.transferFrom.size() || in.transferSeconds.size() != in.transferFrom.size() ||
      in.forbiddenTo.size() != in.forbiddenFrom.size()) {
    return timetable_preparation_error("inconsistent transfer arrays");
  }
  if (!check_stops(in.transferFrom, stops, true) || !check_stops(in.transferTo, stops, true) ||
      !check_stops(in.forbiddenFrom, stops, false) || !check_stops(in.forbiddenTo, stops, false) ||
      !check_stops(in.stationMembers, stops, false)) {
    return timetable_preparation_error("transfer stop index out of range");
  }
  // stationOffset delimits the stations: station g is stationMembers[offset[g], offset[g+1]).
  // Starting at 0, ending at the member count and being sorted keeps every range inside
  // stationMembers. A lone {0} means there are no stations.
  if (in.stationOffset.empty() || in.stationOffset.front() != 0 ||
      in.stationOffset.back() != in.stationMembers.size() ||
      !std::is_sorted(in.stationOffset.begin(), in.stationOffset.end())) {
    return timetable_preparation_error("invalid station membership offsets");
  }

  auto departures = build_departure_index(std::uint32_t(stops), in.fromStop, in.departureSeconds, in.canBoard);
  if (!departures) return std::move(departures).error();

  TimetablePreparationResult out;
  out.departureOffset = std::move(departures->departureOffset);
  out.departureOrder = std::move(departures->departureOrder);

  // A forbidden pair gets neither an explicit transfer nor a station walk, because both loops
  // consult it first.
  const StopPairSet forbidden(in.forbiddenFrom, in.forbiddenTo);
  auto is_forbidden = [&](std::uint32_t a, std::uint32_t b) { return forbidden.contains(a, b); };

  TransferTable table;
  // The order of the checks decides the counters. A forbidden row counts nowhere. Every other row
  // counts as source-expanded. A missing or unretained target also counts as excluded. A missing
  // source or a self-loop is then dropped without a count of its own.
  for (std::size_t k = 0; k < in.transferFrom.size(); ++k) {
    const std::uint32_t from = in.transferFrom[k];
    const std::uint32_t to = in.transferTo[k];
    if (is_forbidden(from, to)) continue;
    ++out.sourceExpandedTransferEdges;
    // The kNoStop test must come before retainedStops[to], which would otherwise index out of
    // range; the || short-circuits.
    if (to == kNoStop || in.retainedStops[to] == 0) {
      ++out.excludedNonServiceTransferEdges;
      continue;
    }
    if (from == kNoStop || from == to) continue;
    const double seconds = in.transferSeconds[k];
    // A NaN duration says nothing about the walk: the row adds no transfer, so a later row
    // or a station walk may still provide one for the pair.
    if (std::isnan(seconds)) continue;
    // Negative durations become 0. +infinity is kept here and saturates in
    // transfer_duration_seconds.
    table.add_or_lower(from, to, std::max(seconds, 0.0));
  }

  // Members seen in the current station; reset member by member after each station.
  std::vector<std::uint8_t> seen(stops, 0);
  // Retained members of the current station, without repeats, in first-appearance order.
  std::vector<std::uint32_t> kept;
  // Accumulates over all stations, so the limit applies to the whole call, not to each station.
  std::uint64_t stationPairs = 0;
  for (std::size_t g = 0; g + 1 < in.stationOffset.size(); ++g) {
    const std::uint32_t begin = in.stationOffset[g];
    const std::uint32_t end = in.stationOffset[g + 1];
    kept.clear();
    for (std::uint32_t m = begin; m < end; ++m) {
      const std::uint32_t member = in.stationMembers[m];
      // A stop listed twice in one station is handled and counted once. A stop in two stations is
      // handled in each.
      if (seen[member]) continue;
      seen[member] = 1;
      if (in.retainedStops[member] == 0) {
        ++out.excludedNonServiceStationMembers;
      } else {
        kept.push_back(member);
      }
    }
    // Clearing only the members just marked keeps each station's cost proportional to its size,
    // not to the stop count.
    for (std::uint32_t m = begin; m < end; ++m) seen[in.stationMembers[m]] = 0;

    // Ordered pairs n·(n−1): three kept members add 6. The limit is tested before this station's
    // walks are computed.
    stationPairs += kept.size() < 2 ? 0 : std::uint64_t(kept.size()) * (kept.size() - 1);
    if (stationPairs > kStationWalkLimit) return timetable_preparation_error("more than 2097152 station walks");
    for (std::uint32_t a : kept) {
      for (std::uint32_t b : kept) {
        // An explicit transfer wins over a computed walk even when it is longer. A pair already
        // walked in an earlier station keeps that first walk.
        if (a == b || is_forbidden(a, b) || table.contains(a, b)) continue;
        // Indexing in size_t keeps 2·a from overflowing 32 bits for large stop indices.
        const double seconds = station_walk_seconds(in.coordinates[2 * std::size_t(a)], in.coordinates[2 * std::size_t(a) + 1],
                                                    in.coordinates[2 * std::size_t(b)], in.coordinates[2 * std::size_t(b) + 1],
                                                    in.walkingSpeedKph);
        // A walk that cannot be computed (bad coordinates) is no transfer at all.
        if (std::isnan(seconds)) continue;
        table.add(a, b, seconds);
      }
    }
  }

  // Group by source stop, keeping insertion order within a stop.
  const auto& entries = table.entries();
  // Counting sort: counts[s+1] holds the transfers leaving stop s, so a running sum turns the
  // counts into offsets.
  std::vector<std::uint64_t> counts(stops + 1, 0);
  for (const auto& e : entries) ++counts[e.from + 1];
  out.transferOffset.assign(stops + 1, 0);
  std::uint64_t running = 0;
  for (std::uint64_t s = 0; s < stops; ++s) {
    running += counts[s + 1];
    // Offsets are stored as uint32, so a total above 4294967295 cannot be represented.
    if (running > 0xFFFFFFFFULL) return timetable_preparation_error("transfer count overflow");
    out.transferOffset[s + 1] = std::uint32_t(running);
  }
  // next[s] is stop s's next free slot. Filling slots in insertion order keeps each stop's order.
  // Example with 3 stops and entries (2→7), (0→4), (2→1): offsets are 0,1,1,3 and transferTo
  // becomes 4,7,1.
  std::vector<std::uint32_t> next(out.transferOffset.begin(), out.transferOffset.end() - 1);
  out.transferTo.resize(entries.size());
  out.transferDuration.resize(entries.size());
  for (const auto& e : entries) {
    const std::uint32_t slot = next[e.from]++;
    out.transferTo[slot] = e.to;
    // e.seconds is never NaN here, because NaN rows and walks were skipped.
    out.transferDuration[slot] = transfer_duration_seconds(e.seconds);
  }
  return out;
}

}  // namespace

CallError timetable_preparation_error(std::string_view text) {
  return CallError::invalid_arg("Timetable preparation: " + std::string(text));
}

Result<DepartureIndex> build_departure_index(std::uint32_t stopCount, std::span<const std::uint32_t> fromStop,
                                             std::span<const std::uint32_t> departureSeconds,
                                             std::span<const std::uint8_t> canBoard) {
  const std::uint64_t connections = departureSeconds.size();
  // The checks are repeated because the realtime compiler also calls this with its own columns.
  if (connections >= 4294967296ULL || fromStop.size() != connections || canBoard.size() != connections ||
      std::any_of(fromStop.begin(), fromStop.end(), [&](std::uint32_t s) { return s >= stopCount; }) ||
      std::any_of(canBoard.begin(), canBoard.end(), [](std::uint8_t b) { return b > 1; })) {
    return timetable_preparation_error("invalid departure arrays");
  }
  DepartureIndex index;
  // Counts go into slot s+1 and the prefix sum below makes departureOffset[s] the start of stop s.
  index.departureOffset.assign(std::size_t(stopCount) + 1, 0);
  for (std::size_t i = 0; i < connections; ++i) {
    if (canBoard[i]) ++index.departureOffset[std::size_t(fromStop[i]) + 1];
  }
  for (std::size_t s = 0; s < stopCount; ++s) index.departureOffset[s + 1] += index.departureOffset[s];
  index.departureOrder.resize(index.departureOffset.back());
  std::vector<std::uint32_t> next(index.departureOffset.begin(), index.departureOffset.end() - 1);
  for (std::size_t i = 0; i < connections; ++i) {
    // Filled in connection order, then each stop is sorted. The position tie-break makes the
    // result deterministic despite std::sort being unstable. Example: connections 9 and 4 at 3600
    // and 2 at 3000 give 2, 4, 9.
    if (canBoard[i]) index.departureOrder[next[fromStop[i]]++] = std::uint32_t(i);
  }
  for (std::size_t s = 0; s < stopCount; ++s) {
    auto first = index.departureOrder.begin() + index.departureOffset[s];
    auto last = index.departureOrder.begin() + index.departureOffset[s + 1];
    if (last - first < 2) continue;
    std::sort(first, last, [&](std::uint32_t a, std::uint32_t b) {
      return departureSeconds[a] != departureSeconds[b] ? departureSeconds[a] < departureSeconds[b] : a < b;
    });
  }
  return index;
}

// Haversine: h = sin²(Δlat/2) + cos·cos·sin²(Δlon/2). The distance is 2·radius·atan2(√h, √(1−h)),
// which equals diameter·atan2(√h, √(1−h)). Inputs are in degrees.
double great_circle_km(double lonA, double latA, double lonB, double latB) {
  constexpr double pi = 3.14159265358979323846;
  const double s1 = std::sin(((latB - latA) * pi / 180) * 0.5);
  const double s2 = std::sin(((lonB - lonA) * pi / 180) * 0.5);
  const double h = s1 * s1 + (std::cos(latA * pi / 180) * std::cos(latB * pi / 180)) * (s2 * s2);
  return std::atan2(std::sqrt(h), std::sqrt(1 - h)) * 12742.0176;
}

double walk_seconds_for_km(double km, double walkingSpeedKph) {
  // Example: 0.1 km at 5 km/h is 72 s, raised to 120; 0.5 km gives 360. A NaN quotient stays NaN,
  // because std::max returns its first argument when the comparison is false.
  return std::max(std::ceil(km / walkingSpeedKph * 3600), 120.0);
}

double station_walk_seconds(double lonA, double latA, double lonB, double latB, double walkingSpeedKph) {
  const double r = walk_seconds_for_km(great_circle_km(lonA, latA, lonB, latB), walkingSpeedKph);
  // Infinity is turned into NaN as well, so the caller's one isnan test drops every non-finite
  // walk.
  return std::isfinite(r) ? r : std::numeric_limits<double>::quiet_NaN();
}

std::uint32_t transfer_duration_seconds(double seconds) {
  // Zero, negatives and NaN all give 0, since !(seconds > 0) holds for each.
  if (!(seconds > 0)) return 0;
  if (seconds >= kTwoPow32 - 1) return 0xFFFFFFFF;
  // Truncates fractions: 90.7 becomes 90. Computed walks are already whole, but explicit durations
  // need not be.
  return std::uint32_t(seconds);
}

// bad_alloc is caught before the general std::exception, so running out of memory gets its own
// message; both become GenericFailure.
Result<TimetablePreparationResult> prepare_timetable_indexes(TimetablePreparationInput input) {
  try {
    return prepare(input);
  } catch (const std::bad_alloc&) {
    return CallError::generic("Timetable preparation: out of memory");
  } catch (const std::exception& e) {
    return CallError::generic(std::string("Timetable preparation: ") + e.what());
  }
}

}  // namespace kesu::timetable
