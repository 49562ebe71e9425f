// Every query check of the earliest-arrival and one-to-many scans, one row per fault, with
// the exact message; rows with two faults show which check comes first.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "timetable/kernel_fixture.h"
#include "timetable/many_scan.h"
#include "timetable/scalar_scan.h"
#include "common/test_values.h"

namespace kesu::timetable::testing {
namespace {

using test::kNaN;
using test::kInf;
// A row with this message must run; run_cases recognises it by its empty text, not by comparing
// pointers.
constexpr const char* kAccepted = "";

// One table row: a label for the failure trace, an edit applied to a copy of the valid query, and
// either the exact error text expected or kAccepted.
template <class Query>
struct Case {
  const char* name;
  std::function<void(Query&)> change;
  const char* message;  // kAccepted: the query runs
};

// Each row starts from a fresh copy of `valid`, so one row's edits never reach the next. Run is
// the scan under test and must return a result with ok() and error().
template <class Query, class Run>
void run_cases(const std::vector<Case<Query>>& cases, const Query& valid, Run run) {
  for (const Case<Query>& c : cases) {
    // Tags every failure raised in this iteration with the row's name.
    SCOPED_TRACE(c.name);
    Query q = valid;
    c.change(q);
    auto result = run(q);
    if (*c.message == '\0') {
      // The message is streamed only when the expectation fails, so error() is read only from a
      // failed result.
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      // ASSERT leaves run_cases, skipping the remaining rows, when a bad query is accepted, so the
      // lines below never read error() from a successful result.
      ASSERT_FALSE(result.ok());
      // Every rejection in both tables is GenericFailure; rows differ only in their message.
      EXPECT_EQ(result.error().status, Status::GenericFailure);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

// Three stops, two trips.
TimetableKernel three_stops() {
  // With three stops the valid indices are 0 to 2, so 3 is the first stop index out of range in
  // the rows below.
  auto kernel = build_timetable_kernel(make_timetable(3, {{10, 20, 0, 1, 1, 0, 0}, {30, 40, 1, 2, 1, 1, 1}}).input());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
  // void; a failed build still fails the test.
  EXPECT_TRUE(kernel.ok());
  return std::move(kernel).value();
}

TEST(ScanValidation, ScalarQueryChecks) {
  // Array-length, stop-range, walk, departure and horizon faults all share this one message.
  const char* inconsistent = "Ondu timetable query arrays or bounds are inconsistent.";
  const char* cap = "maximumBoardings must be between 1 and 32.";
  // Walk and candidate arrays must match their stop arrays in length. Walks must be finite and
  // non-negative, and -0.0 passes because it compares equal to 0. Departure must be finite,
  // non-negative and not after the horizon. The cap runs from 1 to 32 inclusive.
  const std::vector<Case<TimetableQueryInput>> cases = {
      {"valid", [](auto&) {}, kAccepted},
      {"origin walks shorter", [](auto& q) { q.originWalkSeconds.pop_back(); }, inconsistent},
      {"origin candidates longer", [](auto& q) { q.originCandidateIndices.push_back(1); }, inconsistent},
      {"destination walks longer", [](auto& q) { q.destinationWalkSeconds.push_back(1); }, inconsistent},
      {"destination candidates shorter", [](auto& q) { q.destinationCandidateIndices.clear(); }, inconsistent},
      {"origin stop outside", [](auto& q) { q.originStops[0] = 3; }, inconsistent},
      {"destination stop outside", [](auto& q) { q.destinationStops[0] = 0xFFFFFFFF; }, inconsistent},
      {"origin walk NaN", [](auto& q) { q.originWalkSeconds[0] = kNaN; }, inconsistent},
      {"origin walk infinite", [](auto& q) { q.originWalkSeconds[0] = kInf; }, inconsistent},
      {"destination walk negative", [](auto& q) { q.destinationWalkSeconds[0] = -1; }, inconsistent},
      {"walks of -0", [](auto& q) { q.originWalkSeconds[0] = q.destinationWalkSeconds[0] = -0.0; }, kAccepted},
      {"departure negative", [](auto& q) { q.departure = -1; }, inconsistent},
      {"departure NaN", [](auto& q) { q.departure = kNaN; }, inconsistent},
      {"horizon infinite", [](auto& q) { q.horizon = kInf; }, inconsistent},
      {"horizon before departure", [](auto& q) { q.horizon = q.departure - 1; }, inconsistent},
      {"horizon equal to departure", [](auto& q) { q.horizon = q.departure; }, kAccepted},
      {"cap 0", [](auto& q) { q.maximumBoardings = 0; }, cap},
      {"cap 33", [](auto& q) { q.maximumBoardings = 33; }, cap},
      {"cap 1", [](auto& q) { q.maximumBoardings = 1; }, kAccepted},
      {"cap 32", [](auto& q) { q.maximumBoardings = 32; }, kAccepted},
      {"bad cap after bad stop",
       [](auto& q) {
         // With both faults present, the array-and-bounds message is the one returned, so that
         // check runs before the cap check.
         q.maximumBoardings = 0;
         q.originStops[0] = 9;
       },
       inconsistent},
      {"no seeds at all is not an error",
       [](auto& q) {
         // The comma operator clears three arrays per statement. All six arrays left empty still
         // agree in length, and the query is accepted.
         q.originStops.clear(), q.originWalkSeconds.clear(), q.originCandidateIndices.clear();
         q.destinationStops.clear(), q.destinationWalkSeconds.clear(), q.destinationCandidateIndices.clear();
       },
       kAccepted},
  };
  TimetableKernel kernel = three_stops();
  // Baseline that every row starts from: one origin seed at stop 0 and one destination seed at
  // stop 2, each with a one-second walk and candidate index 0, leaving at 5 with a horizon of 100.
  TimetableQueryInput q;
  q.originStops = {0};
  q.originWalkSeconds = {1};
  q.originCandidateIndices = {0};
  q.destinationStops = {2};
  q.destinationWalkSeconds = {1};
  q.destinationCandidateIndices = {0};
  q.departure = 5;
  q.horizon = 100;
  // The lambda captures the kernel by reference, so only the query varies between rows.
  run_cases(cases, q, [&](const TimetableQueryInput& query) { return route_scalar_csa(kernel, query); });
}

TEST(ScanValidation, ManyQueryChecksInOrder) {
  const char* flags = "Ondu timetable terminal transfer flags must match destinations.";
  const char* inconsistent = "Ondu one-to-many timetable query arrays or bounds are inconsistent.";
  const char* cap = "maximumBoardings must be between 1 and 32.";
  // Rows run in table order, each from the baseline. The mixed rows show the order of checks: the
  // flag count first, then arrays and bounds, then the cap.
  const std::vector<Case<TimetableManyQueryInput>> cases = {
      {"valid", [](auto&) {}, kAccepted},
      {"one flag too many",
       [](auto& q) {
         // Three flags against the two destinations described by offsets {0, 1, 2} fail the flag
         // check.
         q.allowPostRideTransfers = std::vector<bool>{true, true, false};
       },
       flags},
      {"flags before everything else",
       [](auto& q) {
         // Empty flags combined with out-of-range stops, a NaN departure and cap 0 still give the
         // flag message, so the flag count is checked before anything else.
         q.allowPostRideTransfers = std::vector<bool>{};
         q.originStops = {7, 8};
         q.departure = kNaN;
         q.maximumBoardings = 0;
       },
       flags},
      {"flags for no destination",
       [](auto& q) {
         // With no destination left, empty flags pass the flag check, but the empty offsets are
         // then rejected as inconsistent.
         q.destinationOffsets = {};
         q.allowPostRideTransfers = std::vector<bool>{};
       },
       inconsistent},
      {"origin walks longer", [](auto& q) { q.originWalkSeconds.push_back(0); }, inconsistent},
      {"no offsets",
       [](auto& q) {
         q.destinationOffsets = {};
         // With the flags absent (reset), the flag check has nothing to compare, and empty offsets
         // still fail the array check.
         q.allowPostRideTransfers.reset();
       },
       inconsistent},
      {"offsets [0]",
       [](auto& q) {
         // A lone 0 offset is rejected: the last offset must reach the destination-stop count,
         // which is 2 here.
         q.destinationOffsets = {0};
         q.allowPostRideTransfers.reset();
       },
       inconsistent},
      {"destination walks shorter", [](auto& q) { q.destinationWalkSeconds.pop_back(); }, inconsistent},
      {"first offset not 0",
       [](auto& q) {
         // Offsets must start at 0.
         q.destinationOffsets = {1, 1, 2};
       },
       inconsistent},
      {"last offset short",
       [](auto& q) {
         // The last offset, 1, falls short of the two destination stops.
         q.destinationOffsets = {0, 1, 1};
       },
       inconsistent},
      {"offsets decrease",
       [](auto& q) {
         // Three flags match the three destinations that {0, 2, 1, 2} describes, so the only fault
         // is the drop from 2 to 1.
         q.destinationOffsets = {0, 2, 1, 2};
         q.allowPostRideTransfers = std::vector<bool>{true, true, true};
       },
       inconsistent},
      {"origin stop outside", [](auto& q) { q.originStops[0] = 3; }, inconsistent},
      {"destination stop outside", [](auto& q) { q.destinationStops[1] = 3; }, inconsistent},
      {"origin walk NaN", [](auto& q) { q.originWalkSeconds[0] = kNaN; }, inconsistent},
      {"destination walk -1", [](auto& q) { q.destinationWalkSeconds[0] = -1; }, inconsistent},
      {"destination walk infinite", [](auto& q) { q.destinationWalkSeconds[1] = kInf; }, inconsistent},
      {"walks of -0", [](auto& q) { q.originWalkSeconds[0] = q.destinationWalkSeconds[0] = -0.0; }, kAccepted},
      {"excluded trip outside",
       [](auto& q) {
         // The kernel has trips 0 and 1, so 2 is out of range.
         q.excludedTrips = {1, 2};
       },
       inconsistent},
      {"excluded trip inside",
       [](auto& q) {
         // Excluded trips need not be sorted.
         q.excludedTrips = {1, 0};
       },
       kAccepted},
      {"departure infinite", [](auto& q) { q.departure = kInf; }, inconsistent},
      {"horizon NaN", [](auto& q) { q.horizon = kNaN; }, inconsistent},
      {"departure after horizon", [](auto& q) { q.departure = q.horizon + 1; }, inconsistent},
      {"departure negative", [](auto& q) { q.departure = -0.5; }, inconsistent},
      {"departure equal to horizon", [](auto& q) { q.departure = q.horizon; }, kAccepted},
      {"cap 0", [](auto& q) { q.maximumBoardings = 0; }, cap},
      {"cap 33", [](auto& q) { q.maximumBoardings = 33; }, cap},
      {"cap 1", [](auto& q) { q.maximumBoardings = 1; }, kAccepted},
      {"cap 32", [](auto& q) { q.maximumBoardings = 32; }, kAccepted},
      {"bad cap after bad offsets",
       [](auto& q) {
         // The bad offsets are reported rather than the bad cap, as in the scalar table.
         q.maximumBoardings = 33;
         q.destinationOffsets = {0, 1, 1};
       },
       inconsistent},
  };
  TimetableKernel kernel = three_stops();
  // Baseline: one origin seed at stop 0, and two destinations, the first at stop 1 with no walk
  // and the second at stop 2 with a one-second walk, one flag each.
  TimetableManyQueryInput q;
  q.originStops = {0};
  q.originWalkSeconds = {1};
  q.destinationOffsets = {0, 1, 2};
  q.destinationStops = {1, 2};
  q.destinationWalkSeconds = {0, 1};
  q.departure = 5;
  q.horizon = 100;
  q.allowPostRideTransfers = std::vector<bool>{true, false};
  run_cases(cases, q, [&](const TimetableManyQueryInput& query) { return route_many_csa(kernel, query); });
}

}  // namespace
}  // namespace kesu::timetable::testing
