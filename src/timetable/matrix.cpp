// The timetable matrix owns no scan: it checks the grouped input, answers each row (forward)
// or column (arrive-by) with one search of the kernel, or a 1 by 1 matrix without end
// transfers with one single-pair search, and sums the searches' work as floats so that the
// totals never wrap. Journeys, when asked for, are certified afterwards against the cells.
#include "timetable/matrix.h"

#include <limits>

#include "timetable/arrive_by_scan.h"
#include "timetable/journeys.h"
#include "timetable/many_scan.h"
#include "timetable/scalar_scan.h"

namespace kesu::timetable {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The offsets hold one more entry than there are groups, and an empty list counts 0.
std::size_t group_count(const std::vector<std::uint32_t>& offsets) { return offsets.empty() ? 0 : offsets.size() - 1; }

bool valid_offsets(const std::vector<std::uint32_t>& offsets, std::size_t entries) {
  // front() and back() need a non-empty list; the caller checks for at least two entries before
  // calling this.
  if (offsets.front() != 0 || offsets.back() != entries) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return false;
  }
  return true;
}

Result<void> validate_matrix_query(const TimetableMatrixQueryInput& q) {
  const std::size_t origins = group_count(q.originOffsets);
  const std::size_t destinations = group_count(q.destinationOffsets);
  // The post-ride flags are checked first so that a count mismatch reports its own message.
  if (q.allowPostRideTransfers && q.allowPostRideTransfers->size() != destinations) {
    return CallError::generic(kTerminalFlagsMessage);
  }
  const CallError error = CallError::generic(kMatrixQueryMessage);
  if (q.originOffsets.size() < 2 || q.destinationOffsets.size() < 2) return error;
  // Both counts are below 2^32, so the product fits 64 bits.
  if (std::uint64_t(origins) * std::uint64_t(destinations) > kMaximumMatrixCells) return error;
  if (!valid_offsets(q.originOffsets, q.originStops.size())) return error;
  if (!valid_offsets(q.destinationOffsets, q.destinationStops.size())) return error;
  if (q.originWalkSeconds.size() != q.originStops.size()) return error;
  if (q.destinationWalkSeconds.size() != q.destinationStops.size()) return error;
  // One pre-ride flag is required for each origin group.
  if (q.allowPreRideTransfers.size() != origins) return error;
  return {};
}

template <class SearchResult>
void add_work(TimetableMatrixQueryResult& matrix, const SearchResult& search) {
  // The searches' integer counters are added as doubles, so summing many searches cannot wrap.
  matrix.scannedDepartures += double(search.scannedDepartures);
  matrix.relaxedStops += double(search.relaxedStops);
  matrix.expandedTripRuns += double(search.expandedTripRuns);
  matrix.dominatedTripBoardings += double(search.dominatedTripBoardings);
  matrix.explicitTransferChecks += double(search.explicitTransferChecks);
}

// The seeds of a 1 by 1 matrix as a single-pair query's, numbered 0, 1, ... on each side.
template <class PairQuery>
void copy_pair_seeds(const TimetableMatrixQueryInput& q, PairQuery& pair) {
  // For example, n = 3 gives {0, 1, 2}, so each seed is its own candidate.
  auto counting = [](std::size_t n) {
    std::vector<std::uint32_t> indices(n);
    for (std::size_t i = 0; i < n; ++i) indices[i] = std::uint32_t(i);
    return indices;
  };
  pair.originStops = q.originStops;
  pair.originWalkSeconds = q.originWalkSeconds;
  pair.originCandidateIndices = counting(q.originStops.size());
  pair.destinationStops = q.destinationStops;
  pair.destinationWalkSeconds = q.destinationWalkSeconds;
  pair.destinationCandidateIndices = counting(q.destinationStops.size());
  // The single-pair path is chosen only when both end-transfer flags are false, so these match the
  // query.
  pair.allowPreRideTransfers = false;
  pair.allowPostRideTransfers = false;
}

// One search per origin group; each fills its row.
Result<void> forward_rows(TimetableKernel& kernel, const TimetableMatrixQueryInput& q,
                          TimetableMatrixQueryResult& matrix) {
  // The destinations, times and cap are set once; only the origin slice and its pre-ride flag
  // change from row to row.
  const std::size_t destinations = group_count(q.destinationOffsets);
  TimetableManyQueryInput row;
  row.destinationOffsets = q.destinationOffsets;
  row.destinationStops = q.destinationStops;
  row.destinationWalkSeconds = q.destinationWalkSeconds;
  row.departure = q.departure;
  row.horizon = q.horizon;
  row.allowPostRideTransfers = q.allowPostRideTransfers;
  row.maximumBoardings = q.maximumBoardings;
  for (std::size_t g = 0; g + 1 < q.originOffsets.size(); ++g) {
    const std::uint32_t begin = q.originOffsets[g];
    const std::uint32_t end = q.originOffsets[g + 1];
    row.originStops.assign(q.originStops.begin() + begin, q.originStops.begin() + end);
    row.originWalkSeconds.assign(q.originWalkSeconds.begin() + begin, q.originWalkSeconds.begin() + end);
    row.allowPreRideTransfers = q.allowPreRideTransfers[g];
    // The scan limit is checked before each search, so a matrix stops between rows once
    // check_matrix_scans fails.
    if (auto within = check_matrix_scans(matrix); !within) return within;
    auto answer = route_many_csa(kernel, row);
    if (!answer) return std::move(answer).error();
    // Row g fills the cells from g times destinations onward. For example, with 3 destinations,
    // row 1 fills cells 3, 4 and 5.
    std::copy(answer->bestArrivals.begin(), answer->bestArrivals.end(), matrix.times.begin() + g * destinations);
    add_work(matrix, *answer);
  }
  // The count is written only after every row has succeeded.
  matrix.forwardSearches = std::uint32_t(group_count(q.originOffsets));
  return {};
}

// One search per destination group; each fills its column.
Result<void> reverse_columns(TimetableKernel& kernel, const TimetableMatrixQueryInput& q,
                             TimetableMatrixQueryResult& matrix) {
  const std::size_t destinations = group_count(q.destinationOffsets);
  TimetableArriveByManyQueryInput column;
  column.originOffsets = q.originOffsets;
  column.originStops = q.originStops;
  column.originWalkSeconds = q.originWalkSeconds;
  column.allowPreRideTransfers = q.allowPreRideTransfers;
  column.earliest = q.departure;
  column.deadline = q.horizon;
  column.maximumBoardings = q.maximumBoardings;
  for (std::size_t g = 0; g < destinations; ++g) {
    const std::uint32_t begin = q.destinationOffsets[g];
    const std::uint32_t end = q.destinationOffsets[g + 1];
    column.destinationStops.assign(q.destinationStops.begin() + begin, q.destinationStops.begin() + end);
    column.destinationWalkSeconds.assign(q.destinationWalkSeconds.begin() + begin,
                                         q.destinationWalkSeconds.begin() + end);
    // Clearing the flag first means a query without flags never keeps the previous column's value.
    column.allowPostRideTransfers.reset();
    if (q.allowPostRideTransfers) column.allowPostRideTransfers = bool((*q.allowPostRideTransfers)[g]);
    if (auto within = check_matrix_scans(matrix); !within) return within;
    auto answer = route_arrive_by_many_csa(kernel, column);
    if (!answer) return std::move(answer).error();
    for (std::size_t i = 0; i < answer->latestDepartures.size(); ++i) {
      // Column g writes cell i times destinations plus g. For example, with 3 destinations, origin
      // 2 of column 1 is cell 7.
      matrix.times[i * destinations + g] = answer->latestDepartures[i];
    }
    add_work(matrix, *answer);
    ++matrix.reverseSearches;
  }
  return {};
}

// A 1 by 1 matrix without end transfers, forward: the uncapped scalar query answers unless it
// needs more boardings than the cap allows; then the row search does.
Result<void> forward_single(TimetableKernel& kernel, const TimetableMatrixQueryInput& q,
                            TimetableMatrixQueryResult& matrix) {
  auto cap = check_maximum_boardings(q.maximumBoardings);
  if (!cap) return std::move(cap).error();
  TimetableQueryInput pair;
  copy_pair_seeds(q, pair);
  pair.departure = q.departure;
  pair.horizon = q.horizon;
  auto answer = route_scalar_csa(kernel, pair);
  if (!answer) return std::move(answer).error();
  // The scalar answer is kept when the pair is blocked, or when its boardings fit the cap; with no
  // cap any count fits. For example, with cap 1 and a scalar answer of 2 boardings, the capped row
  // search runs instead.
  const bool taken = answer->supported && (answer->status == kStatusBlocked ||
                                           (answer->bestBoardings && (!*cap || **cap >= *answer->bestBoardings)));
  if (!taken) return forward_rows(kernel, q, matrix);
  // No arrival leaves the cell at infinity, the same value as an unreached forward cell.
  matrix.times[0] = answer->bestArrival.value_or(kInfinity);
  matrix.forwardSearches = 1;
  add_work(matrix, *answer);
  return {};
}

Result<void> arrive_by_single(TimetableKernel& kernel, const TimetableMatrixQueryInput& q,
                              TimetableMatrixQueryResult& matrix) {
  TimetableArriveByQueryInput pair;
  copy_pair_seeds(q, pair);
  pair.earliest = q.departure;
  pair.deadline = q.horizon;
  pair.maximumBoardings = q.maximumBoardings;
  auto answer = route_arrive_by_csa_owned(kernel, std::move(pair));
  if (!answer) return std::move(answer).error();
  // No departure gives minus infinity, the same value as an unreached arrive-by cell.
  matrix.times[0] = answer->latestDeparture.value_or(-kInfinity);
  matrix.reverseSearches = 1;
  add_work(matrix, *answer);
  return {};
}

Result<void> fill_cells(TimetableKernel& kernel, const TimetableMatrixQueryInput& q,
                        TimetableMatrixQueryResult& matrix) {
  // A single pair needs one origin group, one destination group, an explicit post-ride flag array
  // and both end-transfer flags false. Without the flag array the general searches run.
  const bool single = q.originOffsets.size() == 2 && q.destinationOffsets.size() == 2 && q.allowPostRideTransfers &&
                      !q.allowPreRideTransfers[0] && !(*q.allowPostRideTransfers)[0];
  // A forward single pair takes the scalar route only when journeys are requested; otherwise the
  // row search answers.
  if (single && !q.arriveBy && q.includeJourneys.value_or(false)) return forward_single(kernel, q, matrix);
  if (single && q.arriveBy) return arrive_by_single(kernel, q, matrix);
  if (q.arriveBy) return reverse_columns(kernel, q, matrix);
  return forward_rows(kernel, q, matrix);
}

}  // namespace

Result<TimetableMatrixQueryResult> route_matrix_csa(TimetableKernel& kernel, const TimetableMatrixQueryInput& query) {
  return guard_query_memory([&]() -> Result<TimetableMatrixQueryResult> {
    const auto start = QueryClock::now();
    if (auto valid = validate_matrix_query(query); !valid) return std::move(valid).error();
    TimetableMatrixQueryResult matrix;
    const std::size_t cells = group_count(query.originOffsets) * group_count(query.destinationOffsets);
    // Cells start unreached: plus infinity for forward queries and minus infinity for arrive-by
    // queries. Searches that fail to reach a cell therefore leave it at that value.
    matrix.times.assign(cells, query.arriveBy ? -kInfinity : kInfinity);
    if (auto filled = fill_cells(kernel, query, matrix); !filled) return std::move(filled).error();
    // Journeys are certified only after every cell is filled, and a failed certification fails the
    // whole query.
    if (query.includeJourneys.value_or(false)) {
      if (auto certified = certify_matrix_journeys(kernel, query, matrix); !certified) {
        return std::move(certified).error();
      }
    }
    matrix.queryNs = elapsed_ns(start);
    return matrix;
  });
}

}  // namespace kesu::timetable
