/*
 * Checks the scan and many-scan workspaces that a built kernel carries: their sizes and fill
 * values at build, the generation counters that mark entries stale, resizing, running out of
 * memory, and the byte counts reported for them. Labels, predecessors and slots take eight entries
 * per state, and bit sets take one 64-bit word per 64 entries. Stamps compared with the current
 * generation say which entries are live. A new generation therefore clears only the touched sets,
 * and zeroes every stamp only when the counter wraps.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_fixture.h"

namespace kesu::timetable {
namespace {

using testing::make_timetable;
using testing::Segment;
using testing::small_timetable;

using testing::build;

// `runs` runs of one segment each, over `stops` stops.
TimetableKernel single_segment_runs(std::uint32_t stops, std::uint32_t runs) {
  std::vector<Segment> segments;
  // Segment i is the only segment of trip i and run i. It hops from stop i mod stops to the next
  // stop, departing at i and arriving at i + 1.
  for (std::uint32_t i = 0; i < runs; ++i) segments.push_back({i, i + 1, i % stops, (i + 1) % stops, 0, i, i});
  return build(make_timetable(stops, segments));
}

TEST(Workspace, InitialStateOfANewKernel) {
  // The small timetable has 6 stops, 3 runs and 3 trips. Per-state arrays start at 6 entries,
  // labels and predecessors at 48, and per-run arrays at 3.
  const TimetableKernel k = build(small_timetable());
  const ScanWorkspace& ws = k.scan;
  EXPECT_EQ(ws.generation, 0u);
  EXPECT_EQ(ws.allowPostRideTransfers, 1);
  EXPECT_EQ(ws.stateArrival, std::vector<double>(6, INFINITY));
  EXPECT_EQ(ws.stateBoardings, std::vector<std::uint16_t>(6, 0xFFFF));
  EXPECT_EQ(ws.destinationCandidate, std::vector<std::int32_t>(6, -1));
  ASSERT_EQ(ws.labels.size(), 48u);
  ASSERT_EQ(ws.predecessors.size(), 48u);
  EXPECT_EQ(ws.predecessors[47].previousSlot, -1);
  EXPECT_EQ(ws.predecessors[47].reference, kNone);
  EXPECT_EQ(ws.runBoardPosition, std::vector<std::int32_t>(3, -1));
  EXPECT_EQ(ws.runBoardSlot, std::vector<std::int32_t>(3, -1));
  EXPECT_EQ(ws.baseStopStamp.size(), 6u);
  EXPECT_EQ(ws.baseRunStamp.size(), 3u);
  EXPECT_TRUE(ws.touchedRuns.empty());
  // touchedRuns starts empty but with room for each of the 3 runs.
  EXPECT_EQ(ws.touchedRuns.capacity(), 3u);

  const ManyScanWorkspace& many = k.many;
  EXPECT_EQ(many.stateStamp.size(), 6u);
  EXPECT_EQ(many.slotArrival, std::vector<double>(48, INFINITY));
  EXPECT_EQ(many.runFirstBoarding.size(), 3u);
  EXPECT_EQ(many.tripExclusionStamp.size(), 3u);
  // These two many-scan arrays start empty, and resize_many_workspace leaves them empty as well
  // (see ManyResizeOnlyGrows).
  EXPECT_TRUE(many.predecessors.empty());
  EXPECT_TRUE(many.runBoardSlot.empty());

  // Three runs fit one 64-bit word. minBoardSequence starts at kNone for each run, and no envelope
  // key is set.
  EXPECT_EQ(k.envelope.runBits, std::vector<std::uint64_t>{0});
  EXPECT_EQ(k.envelope.minBoardSequence, std::vector<std::uint32_t>(3, kNone));
  EXPECT_FALSE(k.envelope.key.has_value());
}

TEST(Workspace, BitSetWordsFollowStopsAndRuns) {
  // Word counts round up to 64 bits: 64 gives 1 word, 65 gives 2 and 128 gives 2. Stops and runs
  // are equal here, so both bit sets are checked together.
  for (auto [count, words] : {std::pair(64u, 1u), std::pair(65u, 2u), std::pair(128u, 2u)}) {
    const TimetableKernel k = single_segment_runs(count, count);
    EXPECT_EQ(k.scan.touchedStopBits.size(), words) << count;
    EXPECT_EQ(k.scan.touchedRunBits.size(), words) << count;
    EXPECT_EQ(k.envelope.runBits.size(), words) << count;
  }
  // With no runs and no trips, the run bit sets, run stamps and trip exclusion stamps are all
  // empty.
  testing::RawTimetable empty = make_timetable(3, {});
  empty.tripStart = {0};
  const TimetableKernel k = build(empty);
  EXPECT_TRUE(k.scan.touchedRunBits.empty());
  EXPECT_TRUE(k.scan.runStamp.empty());
  EXPECT_TRUE(k.envelope.runBits.empty());
  EXPECT_TRUE(k.many.tripExclusionStamp.empty());
}

// Leaves a mark of generation `g` in every stamped and every unstamped array.
void mark(ScanWorkspace& ws, std::uint32_t g) {
  ws.labels[9].stamp = ws.stateStamp[1] = ws.destinationStamp[2] = ws.baseStopStamp[3] = g;
  ws.baseRunStamp[0] = ws.runStamp[2] = g;
  ws.labels[9].arrival = 77;
  ws.stateArrival[1] = 77;
  ws.touchedRuns.push_back(2);
  ws.touchedStopBits[0] = 0b10;
  ws.touchedRunBits[0] = 0b100;
}

TEST(Workspace, ScanGenerationClearsOnlyTheTouchedSetsUntilItWraps) {
  TimetableKernel k = build(small_timetable());
  ScanWorkspace& ws = k.scan;
  // A fresh kernel is at generation 0, so the first scan gets 1.
  EXPECT_EQ(next_scan_generation(ws), 1u);
  mark(ws, 1);
  // An ordinary step clears touchedRuns, keeping its capacity, and both touched bit sets. Stamps
  // stay as they are, since a stamp of 1 already differs from generation 2.
  EXPECT_EQ(next_scan_generation(ws), 2u);
  EXPECT_TRUE(ws.touchedRuns.empty());
  EXPECT_EQ(ws.touchedRuns.capacity(), 3u);
  EXPECT_EQ(ws.touchedStopBits[0], 0u);
  EXPECT_EQ(ws.touchedRunBits[0], 0u);
  EXPECT_EQ(ws.labels[9].stamp, 1u);
  EXPECT_EQ(ws.runStamp[2], 1u);

  // Forces the wrap. From 0xFFFFFFFF the counter goes to 1, not 0, and every stamp is zeroed, so
  // no leftover stamp equals any generation reached before the next wrap.
  ws.generation = 0xFFFFFFFF;
  mark(ws, 0xFFFFFFFF);
  EXPECT_EQ(next_scan_generation(ws), 1u);
  EXPECT_EQ(ws.generation, 1u);
  for (const ScanLabel& label : ws.labels) EXPECT_EQ(label.stamp, 0u);
  for (const auto* stamps : {&ws.stateStamp, &ws.destinationStamp, &ws.baseStopStamp, &ws.baseRunStamp, &ws.runStamp}) {
    EXPECT_EQ(*stamps, std::vector<std::uint32_t>(stamps->size(), 0));
  }
  EXPECT_TRUE(ws.touchedRuns.empty());
  // Values under a stamp stay; the stamp alone says they are stale.
  EXPECT_EQ(ws.labels[9].arrival, 77);
  EXPECT_EQ(ws.stateArrival[1], 77);
}

TEST(Workspace, ManyGenerationWraps) {
  TimetableKernel k = build(small_timetable());
  ManyScanWorkspace& ws = k.many;
  EXPECT_EQ(next_many_generation(ws), 1u);
  ws.stateStamp[0] = ws.slotStamp[5] = ws.runStamp[1] = ws.tripExclusionStamp[2] = 1;
  EXPECT_EQ(next_many_generation(ws), 2u);
  EXPECT_EQ(ws.slotStamp[5], 1u);

  ws.generation = 0xFFFFFFFF;
  ws.stateStamp[0] = ws.slotStamp[5] = ws.runStamp[1] = ws.tripExclusionStamp[2] = 0xFFFFFFFF;
  ws.slotArrival[5] = 50;
  // The many-scan counter wraps the same way: all four stamp arrays are zeroed, while slotArrival
  // keeps its 50.
  EXPECT_EQ(next_many_generation(ws), 1u);
  for (const auto* stamps : {&ws.stateStamp, &ws.slotStamp, &ws.runStamp, &ws.tripExclusionStamp}) {
    EXPECT_EQ(*stamps, std::vector<std::uint32_t>(stamps->size(), 0));
  }
  EXPECT_EQ(ws.slotArrival[5], 50);
}

TEST(Workspace, ScanResizeIsExactAndKeepsTheBaseStamps) {
  TimetableKernel k = build(small_timetable());
  ScanWorkspace& ws = k.scan;
  ws.stateArrival[5] = 12;
  ws.runBoardSlot[2] = 40;
  // Grows to 18 states and 9 runs. Old values stay and new entries take the build's fill values,
  // and labels grow to 8 per state (144). The base stamps stay sized by the kernel's 6 stops and 3
  // runs.
  resize_scan_workspace(ws, 3 * 6, 3 * 3);
  EXPECT_EQ(ws.stateArrival.size(), 18u);
  EXPECT_EQ(ws.stateArrival[5], 12);
  EXPECT_EQ(ws.stateArrival[17], INFINITY);
  EXPECT_EQ(ws.destinationCandidate[17], -1);
  EXPECT_EQ(ws.labels.size(), 144u);
  EXPECT_EQ(ws.labels[143].boardings, 0xFFFF);
  EXPECT_EQ(ws.runBoardSlot.size(), 9u);
  EXPECT_EQ(ws.runBoardSlot[2], 40);
  EXPECT_EQ(ws.runBoardSlot[8], -1);
  EXPECT_EQ(ws.touchedStopBits.size(), 1u);
  EXPECT_EQ(ws.baseStopStamp.size(), 6u);
  EXPECT_EQ(ws.baseRunStamp.size(), 3u);

  // 70 states need a second touched-stop word.
  resize_scan_workspace(ws, 70, 3);
  EXPECT_EQ(ws.touchedStopBits.size(), 2u);
  // Shrinking is exact as well: every per-state array returns to 6, labels and predecessors return
  // to 48, and touched stops to one word.
  resize_scan_workspace(ws, 6, 3);
  for (std::size_t size : {ws.stateBoardings.size(), ws.stateArrival.size(), ws.stateStamp.size(),
                           ws.stateFlags.size(), ws.destinationStamp.size(), ws.destinationWalkSeconds.size(),
                           ws.destinationCandidate.size(), ws.baseStopStamp.size()}) {
    EXPECT_EQ(size, 6u);
  }
  EXPECT_EQ(ws.labels.size(), 48u);
  EXPECT_EQ(ws.predecessors.size(), 48u);
  EXPECT_EQ(ws.runStamp.size(), 3u);
  EXPECT_EQ(ws.touchedStopBits.size(), 1u);
  EXPECT_EQ(ws.touchedRuns.capacity(), 3u);
}

#if !defined(__SANITIZE_ADDRESS__)
// 0 when a resize that runs out of memory throws and leaves every size as it was.
int resize_without_room() {
  TimetableKernel k = build(small_timetable());
  ScanWorkspace& ws = k.scan;
  // Byte count before the attempt, to show afterwards that no array changed size.
  const std::size_t bytes = scan_workspace_bytes(ws);
  // The per-state arrays of four million states fit; their labels do not.
  testing::limit_address_space(96u << 20);
  // The resize must throw std::bad_alloc; returning normally is failure 1.
  try {
    resize_scan_workspace(ws, 4u << 20, 3);
    return 1;
  } catch (const std::bad_alloc&) {
  }
  // After the throw, sizes and byte count must still match the original 6 states and 48 labels.
  // Each nonzero return names the step that failed.
  if (scan_workspace_bytes(ws) != bytes || ws.stateArrival.size() != 6 || ws.labels.size() != 48) return 2;
  try {
    resize_many_workspace(k.many, 4u << 20, 3);
    return 3;
  } catch (const std::bad_alloc&) {
  }
  // The many-scan resize must fail the same way and keep its 6 states and 48 slots.
  return k.many.stateStamp.size() == 6 && k.many.slotArrival.size() == 48 ? 0 : 4;
}
#endif

TEST(Workspace, FailedResizeChangesNoSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#else
  // Runs in a child process because the address-space limit lasts for the rest of the process.
  // Exit code 0 means every step passed.
  EXPECT_EXIT(std::exit(resize_without_room()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(Workspace, ManyResizeOnlyGrows) {
  TimetableKernel k = build(small_timetable());
  ManyScanWorkspace& ws = k.many;
  ws.slotArrival[3] = 5;
  // 12 states give 96 slots (8 per state). Slot 3 keeps its value, new slots get INFINITY, and the
  // run arrays stay at 3.
  resize_many_workspace(ws, 12, 3);
  EXPECT_EQ(ws.stateStamp.size(), 12u);
  EXPECT_EQ(ws.stateFlags.size(), 12u);
  EXPECT_EQ(ws.slotArrival.size(), 96u);
  EXPECT_EQ(ws.slotArrival[3], 5);
  EXPECT_EQ(ws.slotArrival[95], INFINITY);
  EXPECT_EQ(ws.runStamp.size(), 3u);
  // Fewer states keep the 96 slots, while 7 runs grow the run arrays. Trip exclusion stamps stay
  // at the kernel's 3 trips, and the predecessor array stays empty.
  resize_many_workspace(ws, 2, 7);
  EXPECT_EQ(ws.slotStamp.size(), 96u);
  EXPECT_EQ(ws.runStamp.size(), 7u);
  EXPECT_EQ(ws.runFirstBoarding.size(), 7u);
  EXPECT_EQ(ws.tripExclusionStamp.size(), 3u);
  EXPECT_TRUE(ws.predecessors.empty());
}

TEST(Workspace, ByteCounts) {
  TimetableKernel k = build(small_timetable());
  // n = 6 states, r = 3 runs, t = 3 trips: 355 bytes a state, 24 a run (touchedRuns reserved for
  // r), 8 a bit-set word (one for stops, one for runs).
  EXPECT_EQ(scan_workspace_bytes(k.scan), 355u * 6 + 24 * 3 + 16);
  // 101 bytes a state, 8 a run, 4 a trip.
  EXPECT_EQ(many_workspace_bytes(k.many), 101u * 6 + 8 * 3 + 4 * 3);
  // Predecessors count 24 bytes each and runBoardSlot entries 4 each, on top of the 642 bytes
  // above: 642 + 240 + 40 = 922.
  k.many.predecessors.resize(10);
  k.many.runBoardSlot.resize(10);
  EXPECT_EQ(many_workspace_bytes(k.many), 101u * 6 + 8 * 3 + 4 * 3 + 24 * 10 + 4 * 10);
}

}  // namespace
}  // namespace kesu::timetable
