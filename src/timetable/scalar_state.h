// What the earliest-arrival scan keeps per stop and per run while it runs, laid out for its
// inner loops. The four label slots a stop can hold (origin walk, pre-ride transfer,
// post-ride transfer, alighted) share one cache line with everything boarding and transfer
// relaxation read at that stop, and the two per-stop values the per-connection tests read sit
// in small arrays of their own. Nothing here is stamped: a query lists every stop and run it
// writes, and the next query resets exactly those.
#pragma once

#include <cstdint>
#include <vector>

namespace kesu::timetable {

// Slot phases 0, 1, 6, 7 are label indices 0 to 3.
constexpr unsigned label_index(unsigned phase) { return (phase & 1) | ((phase >> 1) & 2); }
constexpr unsigned label_phase(unsigned index) { return index < 2 ? index : index + 4; }

// Boardings and walking seconds of a label in one word, ordered as the scan breaks ties
// after the arrival: fewer boardings first, then less walking.
constexpr std::uint32_t label_rank(std::uint16_t boardings, std::uint16_t walking) {
  return std::uint32_t(boardings) << 16 | walking;
}
constexpr std::uint16_t rank_boardings(std::uint32_t rank) { return std::uint16_t(rank >> 16); }
constexpr std::uint16_t rank_walking(std::uint32_t rank) { return std::uint16_t(rank); }
// The rank a ride from a label of this rank carries: one boarding more, saturating.
constexpr std::uint32_t ride_rank(std::uint32_t rank) { return rank < 0xFFFF0000u ? rank + 0x10000u : rank; }

struct alignas(64) ScalarStopLabels {
  double arrival[4];              // +infinity: the slot is empty
  std::uint32_t rank[4];
  double destinationWalk;         // +infinity unless a destination of the running query that can answer
  std::uint32_t sameStopMinimum;  // of the kernel
  std::uint8_t live;              // bit i: label index i written
  std::uint8_t closed;            // of the kernel: nobody boards here straight after alighting
  std::uint16_t unused;
};
static_assert(sizeof(ScalarStopLabels) == 64);

// The boarding an active run is ridden from, with the rank of its boarding label when boarded
// (stale once a label that could board is written over).
struct ScalarRunBoarding {
  std::int32_t position = -1;  // scan position of the boarding connection
  std::int32_t slot = -1;      // label slot boarded from
  std::uint32_t sequence = 0;  // sequence of the boarding connection
  std::uint32_t rank = 0;
};

// A run's tag: kClosedRun until the running query activates the run, then the boardings of
// its boarding label, capped at kTagUnknown (which says: read the label). The top bit makes
// the tag, sign-extended and shifted, the all-ones mask of the first pass's test.
inline constexpr std::uint8_t kClosedRun = 0x80;
inline constexpr std::uint8_t kTagUnknown = 0x7F;
constexpr std::uint8_t run_tag(std::uint32_t rank) {
  return std::uint8_t(rank_boardings(rank) < kTagUnknown ? rank_boardings(rank) : kTagUnknown);
}

// How a label was reached; what it means follows from the slot's phase. Origin walk: no
// previous slot, the seed's candidate index and its rounded walk. Transfer: the slot walked
// from and the transfer's seconds. Ride: the slot boarded from, the scan position of the
// alighting connection (bit 31 set when the rider leaves at its in-run stop change) and the
// sequence of the boarding connection.
struct ScalarPredecessor {
  std::int32_t previousSlot;
  std::uint32_t reference;
  std::uint32_t detail;
};
inline constexpr std::uint32_t kStopChangeAlighting = 0x80000000u;

struct ScalarScanState {
  std::vector<ScalarStopLabels> stops;
  // Per stop, the first whole second at which some label can board there (0xFFFFFFFF: none);
  // one more entry, for connections that allow no boarding, stays 0xFFFFFFFF.
  std::vector<std::uint32_t> readySecond;
  // Per stop, the arrival of its alighted label (0xFFFFFFFF: none). Alighted arrivals are
  // connection times, so whole seconds.
  std::vector<std::uint32_t> alighted;
  // Per stop, the fewest boardings of any of its labels (0xFFFF: none).
  std::vector<std::uint16_t> stopBoardings;
  // Per run, its tag (see run_tag).
  std::vector<std::uint8_t> runTags;
  std::vector<ScalarRunBoarding> runs;
  std::vector<ScalarPredecessor> predecessors;  // four per stop, like the labels
  // What the running query wrote, for the next one to reset: the first `writtenCount`
  // entries of `writtenStops` (room for every stop and one more).
  std::vector<std::uint32_t> writtenStops;
  std::uint32_t writtenCount = 0;
  std::vector<std::uint32_t> destinationStops;
  std::vector<std::uint32_t> openedRuns;
  // Scratch of the scan: the connections of the current group that need work, and a bit per
  // run that holds alternative boardings in the current group.
  std::vector<std::uint32_t> live;
  std::vector<std::uint64_t> baggedRuns;
};

}  // namespace kesu::timetable
