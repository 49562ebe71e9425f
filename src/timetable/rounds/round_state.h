// What the multi-criteria round queries keep inside a timetable kernel between queries: the
// label store with its per-slot bags and frontier lists, and the forward envelope the round
// restrictions are built from. Plain records only, so that the kernel can hold them; the
// operations live beside the round scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kesu::timetable {

// The label store holds at most this many labels; one more sets the budget flag.
inline constexpr std::size_t kRoundLabelBudget = 2'000'000;
// The ranked candidate list stops growing silently at this many entries.
inline constexpr std::size_t kRoundCandidateLimit = 65'536;
inline constexpr std::uint32_t kNoLabel = 0xFFFFFFFF;

// One partial journey: reached `slot` (stop * 8 + flags) at `arrival` after `boardings` rides.
// Labels are linked by index: `parent` to the label they extend, `next` to the following
// label of the same bag (and, in the next round, of the same frontier list).
struct RoundLabel {
  double arrival = 0;
  double walkingSeconds = 0;  // origin walk plus every transfer so far
  double boardSequence = 0;
  double alightSequence = 0;  // may end in .5 at an in-run stop change
  std::uint32_t slot = 0;
  std::uint32_t parent = kNoLabel;
  std::uint32_t rideReference = kNoLabel;  // ride: trip; origin: candidate index; transfer: none
  std::uint32_t durationSeconds = 0;
  std::int32_t next = -1;
  std::uint16_t boardings = 0;
  std::uint8_t kind = 0;   // 1 transfer, 2 ride, 3 origin seed
  std::uint8_t alive = 0;  // 1 while the label sits in its bag

  std::uint32_t stop() const { return slot >> 3; }
};
static_assert(sizeof(RoundLabel) == 56);

// The label store of the round queries. Slots and runs are stamped with a generation instead
// of being cleared; the vectors keep their capacity from query to query.
struct RoundWorkspace {
  std::vector<std::uint32_t> frontierStamps;  // per slot
  std::vector<std::int32_t> frontierHeads;    // per slot
  std::vector<std::uint32_t> bagStamps;       // per slot
  std::vector<std::int32_t> bagHeads;         // per slot
  std::vector<std::uint32_t> runStamps;       // per run: collected this round
  std::vector<RoundLabel> labels;
  std::vector<std::uint32_t> destinationCandidates;
  std::vector<std::uint8_t> transferMarkers;  // per forward transfer; 1 lands a post-ride transfer in slot 7
  std::uint32_t generation = 0;
  bool budgetExceeded = false;
};

// Which runs a forward, bounded connection scan could board per number of boardings made so
// far; arrays of (stop, k) are indexed stop + stopCount * k. Rebuilt in place per query.
struct ForwardEnvelope {
  std::vector<std::vector<std::uint8_t>> runFlagLayers;
  std::vector<std::uint64_t> touchedStops;
  std::vector<std::uint32_t> earliestArrivals;
  std::vector<std::uint32_t> rideArrivals;
  std::vector<std::uint32_t> stopMasks;
  std::vector<std::uint32_t> runMasks;
  std::uint64_t changeCount = 0;
};

// Fresh round state for a kernel of `stops` stops and `runs` runs.
void new_round_workspace(RoundWorkspace& ws, std::size_t stops, std::size_t runs);
void new_forward_envelope(ForwardEnvelope& envelope, std::size_t stops, std::size_t runs);

// Bytes the two occupy, as the kernel diagnostics count them.
std::uint64_t round_workspace_bytes(const RoundWorkspace& ws);
std::uint64_t forward_envelope_bytes(const ForwardEnvelope& envelope);

}  // namespace kesu::timetable
