// The overlay quality measure. Every run of the temporary kernel is its own trip, so a map
// turns its trips back into base trips (or -2 - overlay run). Supplemental transfers of zero
// seconds between stops standing at one base stop are marked, so that a rider who walks them
// after a ride still boards under that stop's alighting rules; overlay stops take the
// same-stop rules of the base stop they stand at, as in the overlay scan.
#include "timetable/rounds/overlay_quality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "timetable/kernel_diagnostics.h"
#include "timetable/rounds/pareto_query.h"

namespace kesu::timetable {

namespace {

constexpr const char* kBoardingBoundMessage = "Realtime journey boarding bound is unsupported.";
constexpr const char* kDestinationMissingMessage = "Realtime journey destination is missing.";

// The temporary kernel's columns and, per run, the trip it stands for.
struct QualityColumns {
  // The columns run in parallel, one entry per segment. Each entry of `trip` records the index of
  // the run still open, which close_run then fills in.
  std::vector<std::uint32_t> departure, arrival, from, to, sequence, trip;
  std::vector<std::uint8_t> continuityBreak, canBoard, canAlight;
  // The leading 0 makes tripStart[r] to tripStart[r + 1] the segment range of run r.
  std::vector<std::uint32_t> tripStart{0};
  std::vector<std::uint32_t> tripMap;

  void segment(std::uint32_t dep, std::uint32_t arr, std::uint32_t fromStop, std::uint32_t toStop, std::uint32_t seq,
               std::uint8_t brk, std::uint8_t board, std::uint8_t alight) {
    departure.push_back(dep), arrival.push_back(arr), from.push_back(fromStop), to.push_back(toStop);
    sequence.push_back(seq), trip.push_back(std::uint32_t(tripMap.size()));
    continuityBreak.push_back(brk), canBoard.push_back(board), canAlight.push_back(alight);
  }
  // Closes the run opened by the segments since the last call.
  void close_run(std::uint32_t mappedTrip) {
    // Example: after three segments, close_run(7) gives tripMap {7} and tripStart {0, 3}.
    tripMap.push_back(mappedTrip);
    tripStart.push_back(std::uint32_t(departure.size()));
  }
};

Result<TimetableKernel> build_quality_kernel(const TimetableKernel& base, const TimetableOverlayManyQueryInput& q,
                                             const std::vector<OverlayConnection>& connections, double bound,
                                             QualityColumns& c, std::vector<std::uint8_t>& markers) {
  const std::uint32_t stops = base.stopCount;
  const std::uint32_t total = stops + q.overlayStopCount;
  std::vector<std::uint8_t> excluded(base.trip_count(), 0);
  for (std::uint32_t trip : q.excludedTrips) excluded[trip] = 1;

  for (std::uint32_t run = 0; run < base.runCount; ++run) {
    const std::uint32_t first = base.runFirstSegment[run], end = base.runEndSegment[run];
    // Whether a run is skipped depends only on the trip of its first segment.
    if (excluded[base.segmentTrip[first]]) continue;
    bool kept = false;
    for (std::uint32_t i = first; i < end; ++i) {
      const double departure = double(base.departureSeconds[i]);
      // Only segments departing within [q.departure, bound] are kept, and a run that keeps none
      // gets no run entry or trip mapping.
      if (departure < q.departure || departure > bound) continue;
      c.segment(base.departureSeconds[i], base.arrivalSeconds[i], base.fromStop[i], base.toStop[i], base.sequence[i],
                base.continuityBreak[i], base.canBoard[i], base.canAlight[i]);
      kept = true;
    }
    if (kept) c.close_run(base.segmentTrip[first]);
  }
  std::vector<const OverlayConnection*> overlay;
  for (const OverlayConnection& connection : connections) {
    // Overlay connections departing after the bound are dropped as well.
    if (double(connection.departure) <= bound) overlay.push_back(&connection);
  }
  // The connections arrive in departure order, so they are regrouped by run and sequence to make
  // each run's segments contiguous.
  std::sort(overlay.begin(), overlay.end(), [](const OverlayConnection* a, const OverlayConnection* b) {
    return a->run != b->run ? a->run < b->run : a->sequence < b->sequence;
  });
  for (std::size_t k = 0; k < overlay.size(); ++k) {
    const OverlayConnection& o = *overlay[k];
    // Alighting is also denied when the arrival falls after the query horizon.
    c.segment(o.departure, o.arrival, std::uint32_t(o.fromStop), std::uint32_t(o.toStop), o.sequence, 0, o.canBoard,
              o.canAlight && double(o.arrival) <= q.horizon);
    // A run closes when the next connection belongs to a different run or the list ends. Overlay
    // run 0 maps to -2, which is 4294967294 as a u32, and run 3 maps to -5.
    if (k + 1 == overlay.size() || overlay[k + 1]->run != o.run) c.close_run(std::uint32_t(-2 - std::int64_t(o.run)));
  }

  std::vector<std::uint32_t> boardable;
  for (std::uint32_t i = 0; i < c.departure.size(); ++i) {
    if (c.canBoard[i] == 1) boardable.push_back(i);
  }
  // Only boardable segments are ordered, by departing stop, then departure, then index.
  std::sort(boardable.begin(), boardable.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (c.from[a] != c.from[b]) return c.from[a] < c.from[b];
    return c.departure[a] != c.departure[b] ? c.departure[a] < c.departure[b] : a < b;
  });
  std::vector<std::uint32_t> departureOffset(std::size_t(total) + 1, 0);
  for (std::uint32_t i : boardable) ++departureOffset[c.from[i] + 1];
  // Counts are placed at stop + 1 and then summed. Two boardings at stop 0 and one at stop 1 give
  // {0, 2, 3, ...}.
  std::partial_sum(departureOffset.begin(), departureOffset.end(), departureOffset.begin());

  // For each stop, base transfers (base stops only) come before its supplemental ones. markers
  // gets one byte per transfer, and every base transfer gets 0.
  std::vector<std::uint32_t> transferOffset{0}, transferTo, transferDuration;
  for (std::uint32_t stop = 0; stop < total; ++stop) {
    if (stop < stops) {
      for (std::uint32_t j = base.transferOffset[stop]; j < base.transferOffset[stop + 1]; ++j) {
        transferTo.push_back(base.transfers[j].other());
        transferDuration.push_back(base.transfers[j].seconds());
        markers.push_back(0);
      }
    }
    const std::int64_t identity = base_identity(q, stops, stop);
    for (std::uint32_t j = q.supplementalTransferOffsets[stop]; j < q.supplementalTransferOffsets[stop + 1]; ++j) {
      const std::uint32_t target = q.supplementalTransferTo[j], seconds = q.supplementalTransferDuration[j];
      transferTo.push_back(target);
      transferDuration.push_back(seconds);
      markers.push_back(seconds == 0 && identity >= 0 && identity == base_identity(q, stops, target));
    }
    transferOffset.push_back(std::uint32_t(transferTo.size()));
  }

  // A stop with a negative identity keeps 0 in both arrays. Any other stop takes the same-stop
  // rules of its base stop.
  std::vector<std::uint8_t> forbidden(total, 0);
  std::vector<std::uint32_t> sameStop(total, 0);
  for (std::uint32_t stop = 0; stop < total; ++stop) {
    const std::int64_t identity = base_identity(q, stops, stop);
    if (identity < 0) continue;
    forbidden[stop] = base.forbiddenSameStop[std::size_t(identity)];
    sameStop[stop] = base.sameStopTransferMinimum[std::size_t(identity)];
  }

  TimetableKernelInput in;
  in.stopCount = total;
  in.runCount = std::uint32_t(c.tripMap.size());
  in.departureSeconds = Column<std::uint32_t>::owned(std::move(c.departure));
  in.arrivalSeconds = Column<std::uint32_t>::owned(std::move(c.arrival));
  in.fromStop = Column<std::uint32_t>::owned(std::move(c.from));
  in.toStop = Column<std::uint32_t>::owned(std::move(c.to));
  in.sequence = Column<std::uint32_t>::owned(std::move(c.sequence));
  // This copies the trip column because the next line moves it away, so the two lines cannot be
  // swapped.
  in.segmentTrip = Column<std::uint32_t>::owned(c.trip);
  in.segmentRun = Column<std::uint32_t>::owned(std::move(c.trip));  // every run is its own trip
  in.continuityBreak = Column<std::uint8_t>::owned(std::move(c.continuityBreak));
  in.canBoard = Column<std::uint8_t>::owned(std::move(c.canBoard));
  in.canAlight = Column<std::uint8_t>::owned(std::move(c.canAlight));
  in.tripStart = Column<std::uint32_t>::owned(std::move(c.tripStart));
  in.departureOffset = Column<std::uint32_t>::owned(std::move(departureOffset));
  in.departureOrder = Column<std::uint32_t>::owned(std::move(boardable));
  in.transferOffset = Column<std::uint32_t>::owned(std::move(transferOffset));
  in.transferTo = Column<std::uint32_t>::owned(std::move(transferTo));
  in.transferDuration = Column<std::uint32_t>::owned(std::move(transferDuration));
  in.forbiddenSameStop = Column<std::uint8_t>::owned(std::move(forbidden));
  in.sameStopTransferMinimum = Column<std::uint32_t>::owned(std::move(sameStop));
  in.minimumTransferBufferSeconds = base.minimumTransferBufferSeconds;
  return build_timetable_kernel(std::move(in));
}

std::vector<std::uint32_t> candidates_or_index(const std::optional<std::vector<std::uint32_t>>& ids, std::size_t count) {
  // If no ids are given, the positions themselves stand in: 0 to count - 1.
  if (ids) return *ids;
  std::vector<std::uint32_t> index(count);
  std::iota(index.begin(), index.end(), 0u);
  return index;
}

}  // namespace

Result<OverlayQuality> overlay_journey_quality(const TimetableKernel& base, const TimetableOverlayManyQueryInput& q,
                                               const std::vector<OverlayConnection>& connections,
                                               const std::vector<ChainStep>& chain, double arrival,
                                               std::uint32_t destination) {
  const auto rides = std::uint32_t(std::count_if(chain.begin(), chain.end(), [](const ChainStep& s) { return s.kind == kChainRide; }));
  // A chain with no ride, or with more rides than the limit, is rejected before any kernel is
  // built.
  if (rides == 0 || rides > kMaximumBoardingsLimit) return CallError::generic(kBoardingBoundMessage);

  QualityColumns columns;
  std::vector<std::uint8_t> markers;
  // Capping the kernel at the earlier of the horizon and the journey's arrival drops every segment
  // that departs later.
  auto built = build_quality_kernel(base, q, connections, std::min(q.horizon, arrival), columns, markers);
  if (!built) return std::move(built).error();
  TimetableKernel& kernel = *built;
  // One marker per transfer, in the kernel's transfer order, as build_quality_kernel appended
  // them.
  kernel.rounds.transferMarkers = std::move(markers);

  TimetableParetoQueryInput pareto;
  pareto.originStops = q.originStops;
  pareto.originWalkSeconds = q.originWalkSeconds;
  pareto.originCandidateIndices = candidates_or_index(q.originCandidateIndices, q.originStops.size());
  pareto.destinationStops = q.destinationStops;
  pareto.destinationWalkSeconds = q.destinationWalkSeconds;
  pareto.destinationCandidateIndices = candidates_or_index(q.destinationCandidateIndices, q.destinationStops.size());
  double destinationWalk = std::numeric_limits<double>::infinity();
  // The smallest walk over the destination entries whose candidate index equals `destination`. If
  // none matches, the walk stays infinite and the call fails.
  for (std::size_t i = 0; i < pareto.destinationCandidateIndices.size(); ++i) {
    if (pareto.destinationCandidateIndices[i] == destination) {
      destinationWalk = std::min(destinationWalk, q.destinationWalkSeconds[i]);
    }
  }
  if (destinationWalk == std::numeric_limits<double>::infinity()) return CallError::generic(kDestinationMissingMessage);
  double walking = destinationWalk;
  for (const ChainStep& step : chain) {
    if (step.kind == kChainTransfer) walking += step.duration;
    // Example: an origin step arriving at 1180.4 with a departure of 1000 adds round(180.4) = 180
    // seconds.
    if (step.kind == kChainOrigin) walking += std::round(step.arrival - q.departure);
  }
  pareto.departure = q.departure;
  pareto.horizon = q.horizon;
  pareto.allowPreRideTransfers = q.allowPreRideTransfers;
  pareto.earliestArrival = arrival;
  pareto.boardingUpperBound = rides;
  pareto.candidateDestinationIndex = destination;
  pareto.candidateWalkingSeconds = walking;
  // Only the first destination's flag is passed to the round query.
  if (q.allowPostRideTransfers && !q.allowPostRideTransfers->empty()) {
    pareto.allowPostRideTransfers = q.allowPostRideTransfers->front();
  }
  // If the query reports the origin as outside under AnchorBoth, it is retried once with
  // AnchorOnly.
  pareto.restrictionMode = restriction_mode_name(RestrictionMode::AnchorBoth);
  auto result = route_pareto_round_csa(kernel, pareto);
  if (!result) return std::move(result).error();
  if (!result->supported && result->reason == kReasonOriginOutside) {
    pareto.restrictionMode = restriction_mode_name(RestrictionMode::AnchorOnly);
    result = route_pareto_round_csa(kernel, pareto);
    if (!result) return std::move(result).error();
  }

  TimetableParetoQueryResult& found = *result;
  // The rerun must be ready and reproduce exactly the given arrival, or the call fails with the
  // query's reason text.
  if (!found.supported || found.status != kStatusReady || !found.bestArrival || *found.bestArrival != arrival) {
    return CallError::generic("Realtime journey ranking failed: " +
                              (found.reason ? "Some(\"" + *found.reason + "\")" : std::string("None")));
  }
  for (std::size_t k = 0; k < found.chainKinds.size(); ++k) {
    // Ride steps carry temporary-kernel trip indices, and tripMap turns them back into base trips
    // or -2 - overlay run.
    if (found.chainKinds[k] == kChainRide) found.chainTripOrCandidate[k] = columns.tripMap[found.chainTripOrCandidate[k]];
  }
  const TimetableKernelDiagnostics diagnostics = kernel_diagnostics(kernel);
  // The byte figure reported is the temporary kernel's arrays plus its workspace.
  return OverlayQuality{std::move(found), diagnostics.arrayBytes + diagnostics.workspaceBytes};
}

}  // namespace kesu::timetable
