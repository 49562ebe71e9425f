// The resident connection-scan timetable: the input columns it reads in place, the packed
// index every scan walks, and the workspaces the queries reuse. Built once by
// build_timetable_kernel (kernel_build.cpp) and never changed afterwards, except for the
// workspaces and the scalar envelope, which each query rewrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/call_error.h"
#include "common/column.h"
#include "common/native_footprint.h"
#include "timetable/rounds/round_state.h"
#include "timetable/scalar_state.h"

namespace kesu::timetable {

using StopId = std::uint32_t;
using RunId = std::uint32_t;
using TripId = std::uint32_t;
using SegmentId = std::uint32_t;

inline constexpr std::uint32_t kMaxSeconds = 0xFFFFF;        // times are packed in 20 bits
inline constexpr std::uint32_t kRunLimit = 1u << 29;         // run numbers are packed in 29 bits
inline constexpr std::uint64_t kSegmentLimit = 1ull << 31;
inline constexpr std::uint64_t kStopLimit = 1ull << 28;      // slot = stop * 8 + phase fits 32 bits
inline constexpr std::uint32_t kMaxRunSegments = 32768;      // offsets within a run take 15 bits
inline constexpr std::uint32_t kNone = 0xFFFFFFFF;

inline constexpr const char* kInconsistentMessage = "Ondu timetable kernel arrays are inconsistent.";
inline constexpr const char* kEmptyRunMessage = "Ondu timetable kernel contains an empty run.";
inline constexpr const char* kRunShapeMessage =
    "Ondu timetable runs must be contiguous, chronological segments of one trip.";
inline constexpr const char* kLongRunMessage = "Ondu timetable kernel contains a run with too many segments.";
inline constexpr const char* kDetachedMessage = kColumnsDetachedMessage;
inline constexpr const char* kBuildMemoryMessage = "Ondu timetable kernel could not allocate its index.";
inline constexpr const char* kBuildFailedMessage = "Ondu timetable kernel could not be built.";

// The constructor's argument: the whole timetable as flat columns (fields in reading order).
struct TimetableKernelInput {
  std::uint32_t stopCount = 0;
  std::uint32_t runCount = 0;
  Column<std::uint32_t> departureSeconds;
  Column<std::uint32_t> arrivalSeconds;
  Column<std::uint32_t> fromStop;
  Column<std::uint32_t> toStop;
  Column<std::uint32_t> sequence;
  Column<std::uint32_t> segmentTrip;
  Column<std::uint32_t> segmentRun;
  Column<std::uint8_t> continuityBreak;
  Column<std::uint8_t> canBoard;
  Column<std::uint8_t> canAlight;
  Column<std::uint32_t> tripStart;
  Column<std::uint32_t> departureOffset;
  Column<std::uint32_t> departureOrder;
  Column<std::uint32_t> transferOffset;
  Column<std::uint32_t> transferTo;
  Column<std::uint32_t> transferDuration;
  Column<std::uint8_t> forbiddenSameStop;
  std::optional<Column<std::uint32_t>> sameStopTransferMinimum;
  std::optional<std::uint32_t> minimumTransferBufferSeconds;
};

// ---- packed index words ------------------------------------------------------------

// One per scan position: fromStop (0-31), run (32-60), canBoard (61), canAlight (62), stopChange (63).
struct ConnectionWord {
  std::uint64_t bits = 0;

  static constexpr ConnectionWord make(StopId from, RunId run, bool board, bool alight, bool stop_change) {
    return {std::uint64_t(from) | (std::uint64_t(run) << 32) | (std::uint64_t(board) << 61) |
            (std::uint64_t(alight) << 62) | (std::uint64_t(stop_change) << 63)};
  }
  constexpr StopId from_stop() const { return StopId(bits); }
  constexpr RunId run() const { return RunId((bits >> 32) & (kRunLimit - 1)); }
  constexpr bool can_board() const { return (bits >> 61) & 1; }
  constexpr bool can_alight() const { return (bits >> 62) & 1; }
  constexpr bool stop_change() const { return (bits >> 63) & 1; }
};
static_assert(sizeof(ConnectionWord) == 8);

struct ConnectionArrival {
  std::uint32_t arrival;
  StopId toStop;
};

struct ConnectionTrip {
  TripId trip;
  std::uint32_t sequence;
  std::uint32_t previousSequence;  // sequence of segment i-1; meaningful at a stop change
};
static_assert(sizeof(ConnectionTrip) == 12);

// Per scan position, what the forward scans' first pass over a group reads: the stop a
// boarding would start from (stopCount, whose boarding-ready second stays +infinity, when the
// connection allows no boarding) and the run.
struct ConnectionFilter {
  StopId boardStop;
  RunId run;
};
static_assert(sizeof(ConnectionFilter) == 8);

struct StopDeparture {
  std::uint32_t departure;
  RunId run;
};

// Other stop (0-31) and walking seconds (32-63).
struct TransferWord {
  std::uint64_t bits = 0;
  static constexpr TransferWord make(StopId other, std::uint32_t seconds) {
    return {std::uint64_t(other) | (std::uint64_t(seconds) << 32)};
  }
  constexpr StopId other() const { return StopId(bits); }
  constexpr std::uint32_t seconds() const { return std::uint32_t(bits >> 32); }
};

// time (0-19), run (20-48), offset within the run (49-63).
struct AlightEvent {
  std::uint64_t bits = 0;
  static constexpr AlightEvent make(std::uint32_t time, RunId run, std::uint32_t offset) {
    return {std::uint64_t(time) | (std::uint64_t(run) << 20) | (std::uint64_t(offset) << 49)};
  }
  constexpr std::uint32_t time() const { return std::uint32_t(bits & kMaxSeconds); }
  constexpr RunId run() const { return RunId((bits >> 20) & (kRunLimit - 1)); }
  constexpr std::uint32_t offset() const { return std::uint32_t(bits >> 49); }
};

// ---- workspaces --------------------------------------------------------------------

// Slot phases: slot = state * 8 + phase.
enum Phase : std::uint32_t {
  kPhaseOrigin = 0,
  kPhasePreRideTransfer = 1,
  kPhasePostRideTransfer = 6,
  kPhaseAlighted = 7,
};

struct ScanLabel {
  double arrival = std::numeric_limits<double>::infinity();
  std::uint32_t stamp = 0;
  std::uint16_t boardings = 0xFFFF;
  std::uint16_t walkingSeconds = 0xFFFF;
};
static_assert(sizeof(ScanLabel) == 16);

enum StepKind : std::uint8_t { kStepNone = 0, kStepTransfer = 1, kStepRide = 2, kStepOrigin = 3 };

// How a slot's label was reached. Sequences are kept whole with a separate half-step flag
// (an alighting at an in-run stop change is numbered previous sequence + 0.5), so every
// 32-bit sequence comes back exact.
struct ScanPredecessor {
  std::int32_t previousSlot = -1;
  std::uint32_t reference = kNone;  // origin: candidate index; ride: trip; transfer: kNone
  std::uint32_t seconds = 0;        // origin: rounded walk; transfer: its seconds; ride: 0
  std::uint32_t boardSequence = 0;
  std::uint32_t alightSequence = 0;
  std::uint8_t kind = kStepNone;
  std::uint8_t alightHalf = 0;      // 1: the alighting is numbered alightSequence + 0.5

  double board_sequence() const { return double(boardSequence); }
  double alight_sequence() const { return double(alightSequence) + (alightHalf ? 0.5 : 0.0); }
};
static_assert(sizeof(ScanPredecessor) == 24);

// Workspace of the scalar and arrive-by scans. Entries count only when their stamp equals
// the current generation; nothing is cleared between queries.
struct ScanWorkspace {
  std::vector<std::uint16_t> stateBoardings;
  std::vector<double> stateArrival;
  std::vector<std::uint32_t> stateStamp;
  std::vector<std::uint8_t> stateFlags;
  std::vector<ScanLabel> labels;
  std::vector<ScanPredecessor> predecessors;
  std::vector<std::uint32_t> destinationStamp;
  std::vector<double> destinationWalkSeconds;
  std::vector<std::int32_t> destinationCandidate;
  std::vector<std::int32_t> runBoardPosition;
  std::vector<std::int32_t> runBoardSlot;
  std::vector<std::uint32_t> runBoardSequence;
  std::vector<std::uint32_t> runStamp;
  std::vector<std::uint32_t> touchedRuns;
  std::vector<std::uint32_t> baseStopStamp;
  std::vector<std::uint32_t> baseRunStamp;
  std::vector<std::uint64_t> touchedStopBits;
  std::vector<std::uint64_t> touchedRunBits;
  std::uint32_t generation = 0;
  std::uint8_t allowPostRideTransfers = 1;
};

// Workspace of the one-to-many and overlay scans.
struct ManyScanWorkspace {
  std::vector<std::uint32_t> stateStamp;
  std::vector<std::uint8_t> stateFlags;
  std::vector<std::uint32_t> slotStamp;
  std::vector<double> slotArrival;
  std::vector<ScanPredecessor> predecessors;
  std::vector<std::uint32_t> runStamp;
  std::vector<std::uint32_t> runFirstBoarding;
  std::vector<std::uint32_t> runBoardSlot;
  std::vector<std::uint32_t> tripExclusionStamp;
  std::uint32_t generation = 0;
};

// One label of the matrix journey certification: where and when a traveller can be, how many
// rides and walking seconds that took, and the leg that led there from its parent label.
struct MatrixJourneyLabel {
  double timeKey = 0;         // forward: arrival at the stop; arrive-by: minus the departure from it
  double walkingSeconds = 0;
  double arrivalKey = 0;      // arrive-by tie-break: walking nearer the destination plus the last ride's arrival
  double legDeparture = 0;    // walks: 0, and their duration as the arrival
  double legArrival = 0;
  double legBoardSequence = 0;  // rides only
  double legAlightSequence = 0;
  std::uint32_t parent = kNone;
  std::uint32_t stop = 0;
  std::uint32_t boardings = 0;
  std::uint32_t legFrom = kNone;  // kNone: the walk from or to the query's own point
  std::uint32_t legTo = kNone;
  std::uint32_t legTrip = kNone;
  bool ride = false;
  bool viaTransfer = false;
  bool alive = true;
};

// A label's place in its bag, with copies of the keys the Pareto test reads.
struct JourneyBagEntry {
  std::uint32_t label = 0;
  std::uint32_t boardings = 0;
  double timeKey = 0;
  double walkingSeconds = 0;
  double arrivalKey = 0;
};

// The label store of the matrix journey certification, made on first use and kept. Clearing
// costs what the last search touched.
struct MatrixJourneyWorkspace {
  std::vector<MatrixJourneyLabel> labels;
  std::vector<std::vector<JourneyBagEntry>> bags;      // stop * 4 + (ridden ? 2 : 0) + (via transfer ? 1 : 0)
  std::vector<std::uint32_t> touchedBags;
  std::vector<std::vector<std::uint32_t>> stopLabels;  // per stop, the labels of the previous round
  std::vector<std::uint32_t> touchedStops;
  std::vector<std::uint32_t> runMarks;
  std::uint32_t runGeneration = 0;
  std::vector<std::uint32_t> runs;  // runs of the current round
  bool arriveBy = false;
  // matrix_journey_workspace_bytes as the last search left it: what the kernel's native
  // footprint reads after every call, without walking a bag per stop each time.
  std::uint64_t bytesAfterSearch = 0;
};

// The byte figure the kernel diagnostics report for the workspace.
std::uint64_t matrix_journey_workspace_bytes(const MatrixJourneyWorkspace& ws);

// Beside the one-to-many scan's workspace: per stop the earliest departure second at which
// some label of the running query could board there (one more entry, for connections that
// allow no boarding, stays +infinity), and the arrival of its alighted label (both +infinity
// when none), so that most connections and rides are turned away with one load and one
// compare. `setStops` lists the stops written by the running query; the next query resets
// only those.
struct BoardingReadiness {
  std::vector<double> readyAt;
  std::vector<double> alightedAt;
  std::vector<std::uint32_t> setStops;
  // The positions of the current plain group that need work. Grown to the largest group met
  // and kept, so that a query does not allocate it again.
  std::vector<std::uint32_t> live;
};

// Sets every entry the running query wrote back to unset and empties the lists, ready for
// the next query.
void reset_boarding_readiness(BoardingReadiness& readiness);

// The key of the last scalar scan that reached a destination.
struct ScalarEnvelopeKey {
  std::vector<std::uint32_t> originStops;
  std::vector<double> originWalkSeconds;
  std::vector<std::uint32_t> destinationStops;
  std::vector<double> destinationWalkSeconds;
  double departure = 0;
  double horizon = 0;
  double bestArrival = 0;
  std::uint64_t scanEndGroup = 0;
  bool allowPreRideTransfers = false;
  bool allowPostRideTransfers = true;
};

// What the scalar scan leaves in the kernel for a following Pareto query.
struct ScalarEnvelope {
  std::vector<std::uint64_t> runBits;
  std::vector<std::uint32_t> minBoardSequence;
  std::optional<ScalarEnvelopeKey> key;
};

struct TimetableKernel;

// Gives the kernel fresh workspaces for `stops` states, `runs` runs and `trips` trips, and an
// empty scalar envelope. Resizes keep the strong guarantee: when an allocation fails the sizes
// stay as they were.
void new_scan_workspace(TimetableKernel& kernel, std::size_t stops, std::size_t runs, std::size_t trips);

// Starts a query on the workspace (generation rule with wrap-around) and returns its generation.
std::uint32_t next_scan_generation(ScanWorkspace& ws);
std::uint32_t next_many_generation(ManyScanWorkspace& ws);
void resize_scan_workspace(ScanWorkspace& ws, std::size_t states, std::size_t runs);
void resize_many_workspace(ManyScanWorkspace& ws, std::size_t states, std::size_t runs);
std::uint64_t scan_workspace_bytes(const ScanWorkspace& ws);

// Marks the query's destination stops in the workspace under `generation` and returns how many
// stops it marked. A stop keeps the seed with the smallest walk (the first on equal walks);
// an id of 2^31 or more reads as negative and leaves its seed unreachable, and such a seed
// never displaces one with a usable id.
std::uint32_t seed_destination_table(ScanWorkspace& ws, std::uint32_t generation,
                                     const std::vector<std::uint32_t>& stops, const std::vector<double>& walks,
                                     const std::vector<std::uint32_t>& candidateIndices);
std::uint64_t many_workspace_bytes(const ManyScanWorkspace& ws);

// ---- the kernel ----------------------------------------------------------------------

struct TimetableKernel {
  std::uint32_t stopCount = 0;
  std::uint32_t runCount = 0;
  std::uint32_t minimumTransferBufferSeconds = 0;

  // Input columns kept by reference for the kernel's lifetime, indexed by segment number
  // (by stop for forbiddenSameStop, by trip for tripStart).
  Column<std::uint32_t> departureSeconds;
  Column<std::uint32_t> arrivalSeconds;
  Column<std::uint32_t> fromStop;
  Column<std::uint32_t> toStop;
  Column<std::uint32_t> sequence;
  Column<std::uint32_t> segmentTrip;
  Column<std::uint32_t> segmentRun;
  Column<std::uint8_t> continuityBreak;
  Column<std::uint8_t> canBoard;
  Column<std::uint8_t> canAlight;
  Column<std::uint32_t> tripStart;
  Column<std::uint8_t> forbiddenSameStop;

  // Native index, one entry per scan position where it says so.
  std::vector<ConnectionWord> connectionWords;
  std::vector<ConnectionArrival> connectionArrivals;
  std::vector<ConnectionTrip> connectionTrips;
  std::vector<ConnectionFilter> connectionFilters;
  std::vector<std::uint32_t> departureGroupSeconds;
  std::vector<std::uint32_t> departureGroupStart;  // groups + 1
  std::vector<std::uint8_t> departureGroupFlags;
  std::vector<std::uint32_t> stopDepartureOffset;  // stopCount + 1
  std::vector<StopDeparture> stopDepartures;
  std::vector<std::uint32_t> transferOffset;       // stopCount + 1
  std::vector<TransferWord> transfers;
  std::vector<std::uint32_t> reverseTransferOffsets;
  std::vector<TransferWord> reverseTransfers;
  std::vector<std::uint32_t> runFirstSegment;
  std::vector<std::uint32_t> runEndSegment;
  std::vector<std::uint32_t> alightOffsets;
  std::vector<AlightEvent> alightEvents;
  std::vector<std::uint32_t> sameStopTransferMinimum;

  // Workspaces, reused by every query.
  ScanWorkspace scan;
  ManyScanWorkspace many;
  ScalarEnvelope envelope;
  ScalarScanState scalar;           // of the earliest-arrival scan
  BoardingReadiness readiness;      // only its buffer of live connections, for the latest-departure scans
  BoardingReadiness manyReadiness;  // of the uncapped one-to-many scan without excluded trips
  RoundWorkspace rounds;            // labels of the multi-criteria round queries
  ForwardEnvelope forward;          // their forward restriction
  std::optional<MatrixJourneyWorkspace> matrixJourneys;  // made by the first matrix query with journeys

  std::size_t segment_count() const { return departureSeconds.size(); }
  std::size_t trip_count() const { return tripStart.empty() ? 0 : tripStart.size() - 1; }
  std::size_t group_count() const { return departureGroupSeconds.size(); }

  // True while every kept column is still attached with its original address and length.
  bool columns_attached() const;
  // The check every call that uses a kernel starts with.
  Result<void> check_columns_attached() const;
};

// The native memory the kernel holds, all its own (kernel_diagnostics.cpp): the diagnostics'
// index and workspaces, the arrays they leave out (the scan filters, the scalar scan's state,
// the boarding readiness lists), and the kept columns it owns rather than borrows.
NativeFootprint native_footprint(const TimetableKernel& kernel);

// Checks the input and builds the kernel. On failure every column of the input is released.
Result<TimetableKernel> build_timetable_kernel(TimetableKernelInput input);

// First index of `seconds` whose value is >= time (compared as f64), or its size.
std::size_t lower_bound_seconds(const std::vector<std::uint32_t>& seconds, double time);
// First index whose value is > time, or its size.
std::size_t upper_bound_seconds(const std::vector<std::uint32_t>& seconds, double time);

}  // namespace kesu::timetable
