/*
 * Checks how build_timetable_kernel judges its input. Each case copies a base timetable, changes
 * one thing, and compares the build's outcome with either the expected error message or the
 * accepted marker. Column cases start from the six-stop small timetable and run cases start from a
 * three-segment run. Further tests probe the run-length limit, empty timetables and a stop count
 * too large to index. Where faults meet, the cases fix which message wins: an inconsistent column
 * over an interrupted run, an empty run over an interrupted one, and a broken run over a long one.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>

#include "kernel_fixture.h"

namespace kesu::timetable {
namespace {

using testing::long_run;
using testing::make_timetable;
using testing::RawTimetable;
using testing::Segment;
using testing::small_segments;
using testing::small_timetable;
using testing::small_transfers;

// Outcome that outcome() returns for a successful build, in the same string form as the error
// messages, so one EXPECT_EQ covers both kinds of result.
constexpr const char* kAccepted = "";

struct Case {
  const char* name;
  std::function<void(RawTimetable&)> mutate;
  const char* message;
};

// Builds raw and returns kAccepted or the error message. Every rejection must also carry
// Status::GenericFailure, which is checked here so no case has to repeat it.
std::string outcome(const RawTimetable& raw) {
  auto built = build_timetable_kernel(raw.input());
  if (built.ok()) return kAccepted;
  EXPECT_EQ(built.error().status, Status::GenericFailure);
  return built.error().message;
}

// Each case starts from a fresh copy made by base, so one case's mutation never reaches the next.
// The case name is streamed into a failure to identify it.
void run_cases(RawTimetable (*base)(), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    RawTimetable raw = base();
    c.mutate(raw);
    EXPECT_EQ(outcome(raw), c.message) << c.name;
  }
}

// Six stops and the small transfers around a changed segment list. make_timetable rebuilds every
// index, so only the intended change differs from the small timetable.
RawTimetable with_segments(std::vector<Segment> segments) {
  return make_timetable(6, segments, small_transfers());
}

// Stop 2 gets a second boardable departure at `departure` (segment 4), listed before or after
// segment 1 in the departure index.
void second_departure_at_stop_2(RawTimetable& t, std::uint32_t departure, bool first) {
  // make_timetable's stable sort would list the two departures by time, with segment 1 first on a
  // tie. The two writes below then override that order by hand.
  auto segments = small_segments();
  segments[4].from = 2;
  segments[4].departure = departure;
  t = with_segments(segments);
  // Stop 2's range holds segments 1 and 4.
  const std::uint32_t at = t.departureOffset[2];
  // With first, segment 4 comes before segment 1. With a departure of 150 and first false, the 160
  // departure is listed before the 150 one, which the out-of-order case expects to be rejected.
  t.departureOrder[at] = first ? 4 : 1;
  t.departureOrder[at + 1] = first ? 1 : 4;
}

TEST(KernelInput, ColumnChecksOnOneMutation) {
  // The small timetable has five segments in three trips (tripStart 0,2,4,5) and departureOrder
  // 0,4,1,2,3 with departureOffset 0,1,2,3,4,5,5. Its transferOffset is 0,2,3,3,4,4,4. Times up to
  // 1,048,575 pass and 1,048,576 fails. A runCount of 2^29 is inconsistent, while 2^29 - 1 passes
  // the column checks and only leaves empty runs.
  const std::vector<Case> cases = {
      {"valid", [](RawTimetable&) {}, kAccepted},
      {"stopCount 0", [](RawTimetable& t) { t.stopCount = 0; }, kInconsistentMessage},
      {"runCount 0 with segments", [](RawTimetable& t) { t.runCount = 0; }, kInconsistentMessage},
      {"runCount 2^29", [](RawTimetable& t) { t.runCount = 1u << 29; }, kInconsistentMessage},
      {"runCount 2^29 - 1", [](RawTimetable& t) { t.runCount = (1u << 29) - 1; }, kEmptyRunMessage},
      {"short arrivalSeconds", [](RawTimetable& t) { t.arrivalSeconds.pop_back(); }, kInconsistentMessage},
      {"long sequence", [](RawTimetable& t) { t.sequence.push_back(99); }, kInconsistentMessage},
      {"short canAlight", [](RawTimetable& t) { t.canAlight.pop_back(); }, kInconsistentMessage},
      {"short forbiddenSameStop", [](RawTimetable& t) { t.forbiddenSameStop.pop_back(); }, kInconsistentMessage},
      {"sameStopTransferMinimum of stopCount",
       [](RawTimetable& t) { t.sameStopTransferMinimum = std::vector<std::uint32_t>(6, 9); }, kAccepted},
      {"sameStopTransferMinimum of stopCount - 1",
       [](RawTimetable& t) { t.sameStopTransferMinimum = std::vector<std::uint32_t>(5, 0); }, kInconsistentMessage},
      {"fromStop = stopCount", [](RawTimetable& t) { t.fromStop[0] = 6; }, kInconsistentMessage},
      {"toStop = stopCount", [](RawTimetable& t) { t.toStop[3] = 6; }, kInconsistentMessage},
      {"segmentTrip = tripCount", [](RawTimetable& t) { t.segmentTrip[4] = 3; }, kInconsistentMessage},
      {"empty tripStart", [](RawTimetable& t) { t.tripStart.clear(); }, kInconsistentMessage},
      {"segmentRun = runCount", [](RawTimetable& t) { t.segmentRun[4] = 3; }, kInconsistentMessage},
      {"times 1,048,575",
       [](RawTimetable& t) { t.departureSeconds[4] = t.arrivalSeconds[4] = 1048575; }, kAccepted},
      {"departure 1,048,576",
       [](RawTimetable& t) { t.departureSeconds[4] = t.arrivalSeconds[4] = 1048576; }, kInconsistentMessage},
      {"arrival 1,048,576", [](RawTimetable& t) { t.arrivalSeconds[4] = 1048576; }, kInconsistentMessage},
      {"transferTo = stopCount", [](RawTimetable& t) { t.transferTo[0] = 6; }, kInconsistentMessage},
      {"transfer to its own stop", [](RawTimetable& t) { t.transferTo[0] = 0; }, kAccepted},
      {"arrival before departure", [](RawTimetable& t) { t.arrivalSeconds[3] = 129; }, kInconsistentMessage},
      {"continuityBreak 2", [](RawTimetable& t) { t.continuityBreak[3] = 2; }, kInconsistentMessage},
      {"canBoard 2", [](RawTimetable& t) { t.canBoard[3] = 2; }, kInconsistentMessage},
      {"canAlight 2", [](RawTimetable& t) { t.canAlight[3] = 2; }, kInconsistentMessage},
      {"forbiddenSameStop 1", [](RawTimetable& t) { t.forbiddenSameStop[5] = 1; }, kAccepted},
      {"forbiddenSameStop 2", [](RawTimetable& t) { t.forbiddenSameStop[5] = 2; }, kInconsistentMessage},
      {"tripStart starts at 1", [](RawTimetable& t) { t.tripStart[0] = 1; }, kInconsistentMessage},
      {"tripStart ends short", [](RawTimetable& t) { t.tripStart.back() = 4; }, kInconsistentMessage},
      {"tripStart decreases", [](RawTimetable& t) { t.tripStart = {0, 3, 2, 5}; }, kInconsistentMessage},
      {"segment outside its trip's range", [](RawTimetable& t) { t.segmentTrip[1] = 1; }, kInconsistentMessage},
      {"empty first trip",
       [](RawTimetable& t) {
         // Shifts every segment to the next trip, so trip 0 is empty and trips 1 to 3 keep the old
         // segments. An empty trip is accepted.
         t.tripStart = {0, 0, 2, 4, 5};
         for (auto& trip : t.segmentTrip) ++trip;
       },
       kAccepted},
      {"short departureOffset", [](RawTimetable& t) { t.departureOffset.pop_back(); }, kInconsistentMessage},
      {"departureOffset not from 0",
       [](RawTimetable& t) { t.departureOffset = {1, 1, 2, 3, 4, 5, 5}; }, kInconsistentMessage},
      {"listed segment not boardable", [](RawTimetable& t) { t.canBoard[0] = 0; }, kInconsistentMessage},
      {"boardable segment not listed",
       [](RawTimetable& t) {
         // Drops segment 3, stop 4's only departure, and shrinks stop 4's range to match. The
         // index stays well formed while a boardable segment is missing from it.
         t.departureOrder.erase(t.departureOrder.begin() + 4);
         t.departureOffset = {0, 1, 2, 3, 4, 4, 4};
       },
       kInconsistentMessage},
      {"segment listed twice",
       [](RawTimetable& t) {
         // Segment 0 appears twice in stop 0's range and the offsets grow to match. Every other
         // stop keeps its single segment, so only the duplicate is wrong.
         t.departureOrder = {0, 0, 4, 1, 2, 3};
         t.departureOffset = {0, 2, 3, 4, 5, 6, 6};
       },
       kInconsistentMessage},
      {"segment listed under another stop",
       [](RawTimetable& t) { std::swap(t.departureOrder[0], t.departureOrder[1]); }, kInconsistentMessage},
      {"listed segment out of range", [](RawTimetable& t) { t.departureOrder[0] = 5; }, kInconsistentMessage},
      {"equal departures, one order", [](RawTimetable& t) { second_departure_at_stop_2(t, 160, true); }, kAccepted},
      {"equal departures, other order", [](RawTimetable& t) { second_departure_at_stop_2(t, 160, false); }, kAccepted},
      {"departures out of order",
       [](RawTimetable& t) { second_departure_at_stop_2(t, 150, false); }, kInconsistentMessage},
      {"short transferOffset", [](RawTimetable& t) { t.transferOffset.pop_back(); }, kInconsistentMessage},
      {"short transferDuration", [](RawTimetable& t) { t.transferDuration.pop_back(); }, kInconsistentMessage},
      {"transferOffset ends short", [](RawTimetable& t) { t.transferOffset.back() = 3; }, kInconsistentMessage},
      {"transferOffset decreases",
       [](RawTimetable& t) { t.transferOffset = {0, 3, 2, 3, 4, 4, 4}; }, kInconsistentMessage},
  };
  run_cases(small_timetable, cases);
}

// One trip, one run of three segments over stops 0 → 1 → 2 → 3.
RawTimetable three_segment_run() {
  // Stops 0 to 3, with each segment departing ten seconds after the previous arrival. A single
  // edit can then make a departure early, break continuity or repeat a sequence.
  return make_timetable(4, {{100, 110, 0, 1, 1, 0, 0}, {120, 130, 1, 2, 2, 0, 0}, {140, 150, 2, 3, 3, 0, 0}});
}

TEST(KernelInput, RunChecksAndTheirPrecedence) {
  // Moves the middle segment to run 1, so run 0 holds segments 0 and 2 with another run between
  // them.
  auto split_run = [](RawTimetable& t) {
    t.segmentRun = {0, 1, 0};
    t.runCount = 2;
  };
  // Before and after this edge the run keeps its shape: a departure equal to the previous arrival
  // and a break on a run's first segment are both accepted.
  const std::vector<Case> cases = {
      {"valid", [](RawTimetable&) {}, kAccepted},
      {"departing at the previous arrival", [](RawTimetable& t) { t.departureSeconds[1] = 110; }, kAccepted},
      {"departing before the previous arrival", [](RawTimetable& t) { t.departureSeconds[1] = 109; }, kRunShapeMessage},
      {"continuityBreak on the first segment", [](RawTimetable& t) { t.continuityBreak[0] = 1; }, kAccepted},
      {"continuityBreak inside the run", [](RawTimetable& t) { t.continuityBreak[2] = 1; }, kRunShapeMessage},
      {"equal sequences", [](RawTimetable& t) { t.sequence[2] = 2; }, kRunShapeMessage},
      {"run crossing trips",
       [](RawTimetable& t) {
         t.segmentTrip = {0, 0, 1};
         t.tripStart = {0, 2, 3};
       },
       kRunShapeMessage},
      {"interrupted run", split_run, kRunShapeMessage},
      {"empty run", [](RawTimetable& t) { t.runCount = 2; }, kEmptyRunMessage},
      {"empty run beside an interrupted one",
       [&](RawTimetable& t) {
         split_run(t);
         t.runCount = 3;
       },
       kEmptyRunMessage},
      {"interrupted run beside an inconsistency",
       [&](RawTimetable& t) {
         split_run(t);
         t.canBoard[2] = 2;
       },
       kInconsistentMessage},
  };
  run_cases(three_segment_run, cases);
}

TEST(KernelInput, RunLengthLimit) {
  // 32,768 segments in one run are accepted; one more is rejected as too long.
  EXPECT_EQ(outcome(long_run(32768)), kAccepted);
  EXPECT_EQ(outcome(long_run(32769)), kLongRunMessage);
  // A broken run is reported before a long one.
  RawTimetable broken = long_run(32769);
  // Repeating the previous sequence number breaks the run's shape while keeping it at 32,769
  // segments.
  broken.sequence.back() = broken.sequence[broken.sequence.size() - 2];
  EXPECT_EQ(outcome(broken), kRunShapeMessage);
}

TEST(KernelInput, EmptyTimetable) {
  RawTimetable empty = make_timetable(3, {});
  empty.tripStart = {0};
  EXPECT_EQ(outcome(empty), kAccepted);
  // With no segments at all, a run count of one is reported as inconsistent, not as an empty run.
  empty.runCount = 1;
  EXPECT_EQ(outcome(empty), kInconsistentMessage);

  // Zero stops is rejected even when each offset column holds its single zero.
  RawTimetable none = make_timetable(0, {});
  none.tripStart = {0};
  none.departureOffset = none.transferOffset = {0};
  EXPECT_EQ(outcome(none), kInconsistentMessage);
}

// Zero pages mapped on demand, so a column can be as long as a huge stop count asks for
// without holding memory.
class ZeroPages final : public ColumnSource {
 public:
  // A read-only, private, anonymous mapping with MAP_NORESERVE. Its pages read as zero, so the
  // huge offset columns take address space but no reserved memory.
  explicit ZeroPages(std::size_t bytes) : bytes_(bytes) {
    data_ = mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ZeroPages() override {
    if (data_ != MAP_FAILED) munmap(data_, bytes_);
  }
  bool still_attached(const void*, std::size_t) const override { return true; }
  bool ok() const { return data_ != MAP_FAILED; }
  template <class T>
  static Column<T> column(std::size_t count) {
    // A failed mapping yields a default-constructed column instead of an error. The column holds
    // the shared owner, so the range is unmapped when the column's last owner goes.
    auto pages = std::make_shared<ZeroPages>(count * sizeof(T));
    if (!pages->ok()) return {};
    const T* data = static_cast<const T*>(pages->data_);
    return Column<T>(data, count, std::move(pages));
  }

 private:
  std::size_t bytes_;
  void* data_;
};

// An otherwise consistent empty timetable of 2^28 stops: its slot numbers would not fit 32 bits.
TEST(KernelInput, StopCountLimit) {
  // Zero offsets over 2^28 + 1 entries describe stops with no departures and no transfers, and
  // zero forbiddenSameStop bytes are valid. That leaves the stop count itself as the only thing
  // left to reject.
  const std::uint32_t stops = 1u << 28;
  TimetableKernelInput in = make_timetable(1, {}).input();
  in.tripStart = Column<std::uint32_t>::owned({0});
  in.stopCount = stops;
  in.departureOffset = ZeroPages::column<std::uint32_t>(std::size_t(stops) + 1);
  in.transferOffset = ZeroPages::column<std::uint32_t>(std::size_t(stops) + 1);
  in.forbiddenSameStop = ZeroPages::column<std::uint8_t>(stops);
  // A failed mapping would leave this column empty, and the rejection would then come from its
  // length rather than from the stop count.
  ASSERT_EQ(in.forbiddenSameStop.size(), stops);
  auto built = build_timetable_kernel(std::move(in));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, kInconsistentMessage);
}

}  // namespace
}  // namespace kesu::timetable
