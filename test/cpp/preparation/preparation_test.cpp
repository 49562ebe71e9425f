// Departure and transfer index preparation: argument checks, the departure order against a
// brute-force reference, and the transfer rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <tuple>

#include "timetable/preparation/preparation.h"
#include "common/test_values.h"

namespace kesu::timetable {
namespace {

using U32 = std::vector<std::uint32_t>;
// All bits set is used as a stop index that no stop can have.
constexpr std::uint32_t kNoStop = 0xFFFFFFFF;
using test::kInf;
using test::kNaN;

// Four service stops 0..3 far apart (no walks between them unless a station says so).
TimetablePreparationInput base_input() {
  // Stop 0 departs at 30 and 10 and stop 1 at 20, all boardable; the single station offset means
  // no stations.
  TimetablePreparationInput in;
  in.departureSeconds = {30, 10, 20};
  in.fromStop = {0, 0, 1};
  in.canBoard = {1, 1, 1};
  in.retainedStops = {1, 1, 1, 1};
  in.coordinates = {0, 0, 1, 1, 2, 2, 3, 3};
  in.stationOffset = {0};
  in.walkingSpeedKph = 4.8;
  return in;
}

using Transfer = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // from, to, seconds

// Walks the CSR layout: for stop s the entries in [transferOffset[s], transferOffset[s + 1]) give
// the destinations and durations.
std::vector<Transfer> transfers_of(const TimetablePreparationResult& r) {
  std::vector<Transfer> out;
  for (std::uint32_t s = 0; s + 1 < r.transferOffset.size(); ++s) {
    for (std::uint32_t k = r.transferOffset[s]; k < r.transferOffset[s + 1]; ++k) {
      out.emplace_back(s, r.transferTo[k], r.transferDuration[k]);
    }
  }
  return out;
}

// On failure the error is recorded and an empty result is returned, so later expectations fail
// rather than crash.
TimetablePreparationResult prepare_ok(TimetablePreparationInput in) {
  auto result = prepare_timetable_indexes(std::move(in));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : TimetablePreparationResult{};
}

TEST(TimetablePreparation, RejectsInconsistentInputInOrder) {
  using Edit = std::function<void(TimetablePreparationInput&)>;
  // Each edit breaks base_input one way and must produce exactly this message with InvalidArg.
  // -0.0 is rejected because it is not positive, and a station member of kNoStop is reported as a
  // stop out of range rather than as a bad offset. The last two rows break two checks at once to
  // show that only the first failing one is reported.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](auto& in) { in.fromStop.pop_back(); }, "inconsistent stop or departure arrays"},
      {[](auto& in) { in.canBoard.push_back(1); }, "inconsistent stop or departure arrays"},
      {[](auto& in) { in.coordinates.pop_back(); }, "inconsistent stop or departure arrays"},
      {[](auto& in) { in.walkingSpeedKph = 0; }, "walking speed must be finite and positive"},
      {[](auto& in) { in.walkingSpeedKph = -0.0; }, "walking speed must be finite and positive"},
      {[](auto& in) { in.walkingSpeedKph = -4.8; }, "walking speed must be finite and positive"},
      {[](auto& in) { in.walkingSpeedKph = kNaN; }, "walking speed must be finite and positive"},
      {[](auto& in) { in.walkingSpeedKph = kInf; }, "walking speed must be finite and positive"},
      {[](auto& in) { in.retainedStops[3] = 2; }, "invalid stop index or permission mask"},
      {[](auto& in) { in.canBoard[0] = 2; }, "invalid stop index or permission mask"},
      {[](auto& in) { in.fromStop[2] = 4; }, "invalid stop index or permission mask"},
      {[](auto& in) { in.transferFrom = {0}; }, "inconsistent transfer arrays"},
      {[](auto& in) { in.forbiddenFrom = {0}; }, "inconsistent transfer arrays"},
      {[](auto& in) { in.transferFrom = {4}, in.transferTo = {0}, in.transferSeconds = {1}; },
       "transfer stop index out of range"},
      {[](auto& in) { in.forbiddenFrom = {0}, in.forbiddenTo = {kNoStop}; }, "transfer stop index out of range"},
      {[](auto& in) { in.stationOffset = {0, 1}, in.stationMembers = {kNoStop}; }, "transfer stop index out of range"},
      {[](auto& in) { in.stationOffset = {}; }, "invalid station membership offsets"},
      {[](auto& in) { in.stationOffset = {1, 1}, in.stationMembers = {0}; }, "invalid station membership offsets"},
      {[](auto& in) { in.stationOffset = {0, 2}, in.stationMembers = {0}; }, "invalid station membership offsets"},
      {[](auto& in) { in.stationOffset = {0, 2, 1, 2}, in.stationMembers = {0, 1}; }, "invalid station membership offsets"},
      // The first failing step decides.
      {[](auto& in) { in.walkingSpeedKph = 0, in.stationOffset = {}; }, "walking speed must be finite and positive"},
      {[](auto& in) { in.canBoard[0] = 2, in.transferFrom = {0}; }, "invalid stop index or permission mask"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto in = base_input();
    cases[i].first(in);
    auto result = prepare_timetable_indexes(std::move(in));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status, Status::InvalidArg);
    EXPECT_EQ(result.error().message, "Timetable preparation: " + cases[i].second);
  }

  // The smallest positive double passes as a walking speed, and kNoStop is accepted as an explicit
  // transfer endpoint where stop 4 is rejected.
  auto accepted = base_input();
  accepted.walkingSpeedKph = std::numeric_limits<double>::denorm_min();
  accepted.transferFrom = {kNoStop};
  accepted.transferTo = {kNoStop};
  accepted.transferSeconds = {5};
  EXPECT_TRUE(prepare_timetable_indexes(std::move(accepted)).ok());

  // Called directly, the departure index rejects a permission flag of 2, and, with three stops, a
  // from-stop of 3.
  const U32 stops = {0, 3};
  const U32 seconds = {1, 2};
  const std::vector<std::uint8_t> flags = {1, 2};
  auto bad = build_departure_index(4, stops, seconds, flags);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Timetable preparation: invalid departure arrays");
  EXPECT_FALSE(build_departure_index(3, stops, seconds, std::vector<std::uint8_t>{1, 1}).ok());
}

TEST(TimetablePreparation, EmptyInput) {
  // With no connections and no stops both offset arrays still hold their leading 0.
  TimetablePreparationInput in;
  in.stationOffset = {0};
  in.walkingSpeedKph = 5;
  auto r = prepare_ok(std::move(in));
  EXPECT_EQ(r.departureOffset, (U32{0}));
  EXPECT_EQ(r.transferOffset, (U32{0}));
  EXPECT_TRUE(r.departureOrder.empty() && r.transferTo.empty() && r.transferDuration.empty());
}

TEST(TimetablePreparation, DepartureOrderMatchesReference) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t stops = 1 + rng() % 6;
    const std::size_t connections = rng() % 40;
    U32 from(connections), departure(connections);
    std::vector<std::uint8_t> board(connections);
    for (std::size_t i = 0; i < connections; ++i) {
      from[i] = rng() % stops;
      // About one departure in five is 0xFFFFFFFF or 0xFFFFFFFE, so the order is checked at the
      // top of the range.
      departure[i] = rng() % 5 == 0 ? 0xFFFFFFFFu - rng() % 2 : rng() % 10;
      board[i] = rng() % 4 != 0;
    }
    auto index = build_departure_index(stops, from, departure, board);
    ASSERT_TRUE(index.ok());
    // Reference: for each stop, the indices of its boardable connections, stably sorted by
    // departure so that ties keep input order, with offsets as running totals.
    U32 expectedOffset{0}, expectedOrder;
    for (std::uint32_t s = 0; s < stops; ++s) {
      U32 mine;
      for (std::uint32_t i = 0; i < connections; ++i) {
        if (from[i] == s && board[i]) mine.push_back(i);
      }
      std::stable_sort(mine.begin(), mine.end(), [&](auto a, auto b) { return departure[a] < departure[b]; });
      expectedOrder.insert(expectedOrder.end(), mine.begin(), mine.end());
      expectedOffset.push_back(std::uint32_t(expectedOrder.size()));
    }
    EXPECT_EQ(index->departureOffset, expectedOffset);
    EXPECT_EQ(index->departureOrder, expectedOrder);
  }
}

TEST(TimetablePreparation, ExplicitTransfersAndCounters) {
  auto in = base_input();
  in.retainedStops = {1, 1, 1, 0};
  in.forbiddenFrom = {1};
  in.forbiddenTo = {2};
  //                       self  forbid  ->off  off->  none-to  none-from  dup300 dup180  back
  in.transferFrom = {0, 1, 0, 3, 0, kNoStop, 0, 0, 2};
  in.transferTo = {0, 2, 3, 1, kNoStop, 1, 2, 2, 1};
  in.transferSeconds = {60, 60, 60, 45, 60, 60, 300, 180, 30};
  auto r = prepare_ok(std::move(in));
  // Among the surviving rows the self-transfer and the forbidden 1 to 2 are gone, the transfer
  // into non-retained stop 3 is dropped while the one out of it is kept, and the two 0 to 2 rows
  // resolve to the shorter 180 s.
  EXPECT_EQ(r.sourceExpandedTransferEdges, 8u);
  EXPECT_EQ(r.excludedNonServiceTransferEdges, 2u);
  EXPECT_EQ(r.excludedNonServiceStationMembers, 0u);
  EXPECT_EQ(transfers_of(r), (std::vector<Transfer>{{0, 2, 180}, {2, 1, 30}, {3, 1, 45}}));
  // Stop 0 lists connection 1 (10 s) before 0 (30 s), stop 1 lists connection 2, and stops 2 and 3
  // have none.
  EXPECT_EQ(r.departureOffset, (U32{0, 2, 3, 3, 3}));
  EXPECT_EQ(r.departureOrder, (U32{1, 0, 2}));
}

// Durations are whole seconds: negatives are 0, anything at or beyond 2^32 saturates, and a
// NaN duration gives no transfer at all (leaving the pair free for a later row).
TEST(TimetablePreparation, ExplicitDurationConversion) {
  // Finite values are truncated toward zero, so 90.9 gives 90, and anything from 2^32 - 1 upward,
  // infinity included, gives 4294967295.
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {-5, 0},          {-kInf, 0},       {0, 0},
      {90.9, 90},       {4294967294.9, 4294967294u},
      {4294967295, 4294967295u},          {4294967296.5, 4294967295u},
      {1e300, 4294967295u},               {kInf, 4294967295u},
  };
  for (auto [seconds, expected] : cases) {
    SCOPED_TRACE(seconds);
    auto in = base_input();
    in.transferFrom = {0};
    in.transferTo = {1};
    in.transferSeconds = {seconds};
    EXPECT_EQ(transfers_of(prepare_ok(std::move(in))), (std::vector<Transfer>{{0, 1, expected}}));
  }

  auto in = base_input();
  in.transferFrom = {0, 0, 1, 2, 2};
  in.transferTo = {1, 1, 2, 3, 3};
  // The NaN row for 0 to 1 gives way to the later 200, and a NaN row after 2 to 3 leaves its 50 in
  // place.
  in.transferSeconds = {kNaN, 200, kNaN, 50, kNaN};
  auto r = prepare_ok(std::move(in));
  EXPECT_EQ(r.sourceExpandedTransferEdges, 5u);
  EXPECT_EQ(transfers_of(r), (std::vector<Transfer>{{0, 1, 200}, {2, 3, 50}}));

  // A NaN row leaves the pair to the station walk.
  in = base_input();
  // Stops 0 and 1 share a point in one station, so the walk is 0 m and each direction gets the 120
  // s minimum.
  in.coordinates = {0, 0, 0, 0, 2, 2, 3, 3};
  in.transferFrom = {0};
  in.transferTo = {1};
  in.transferSeconds = {kNaN};
  in.stationOffset = {0, 2};
  in.stationMembers = {0, 1};
  EXPECT_EQ(transfers_of(prepare_ok(std::move(in))), (std::vector<Transfer>{{0, 1, 120}, {1, 0, 120}}));
}

TEST(TimetablePreparation, StationTransfers) {
  auto in = base_input();
  in.coordinates = {13.4, 52.5, 13.4, 52.5, 13.4, 52.51, 13.4, 52.5};
  in.retainedStops = {1, 1, 1, 0};
  in.forbiddenFrom = {0};
  in.forbiddenTo = {2};
  in.transferFrom = {1};
  in.transferTo = {0};
  in.transferSeconds = {600};
  // Station 0 lists stop 0 twice and the non-service stop 3 twice; station 1 pairs 1 and 2
  // again, and adds nothing new.
  in.stationOffset = {0, 6, 8};
  in.stationMembers = {0, 3, 1, 0, 3, 2, 2, 1};
  auto r = prepare_ok(std::move(in));
  // Non-service stop 3 is counted once although station 0 lists it twice.
  EXPECT_EQ(r.excludedNonServiceStationMembers, 1u);
  // 0.01 degrees of latitude is 1111.95 m: 833.96 s at 4.8 km/h, rounded up.
  EXPECT_EQ(transfers_of(r), (std::vector<Transfer>{
                                 {0, 1, 120},
                                 {1, 0, 600},  // the explicit transfer keeps its seconds
                                 {1, 2, 834},
                                 {2, 0, 834},  // 0 -> 2 is forbidden, 2 -> 0 is not
                                 {2, 1, 834},
                             }));

  // Ten metres apart at 4.8 km/h is 8 s of walking, raised to the 120 s minimum.
  in = base_input();
  in.coordinates = {0, 0, 0, 0.0000899, 2, 2, 3, 3};
  in.stationOffset = {0, 2};
  in.stationMembers = {0, 1};
  EXPECT_EQ(transfers_of(prepare_ok(std::move(in))), (std::vector<Transfer>{{0, 1, 120}, {1, 0, 120}}));
}

// A walk that cannot be computed is left out; a finite but enormous one saturates.
TEST(TimetablePreparation, StationWalkLimits) {
  auto in = base_input();
  // Stop 1 has a NaN longitude, so every pair with it is skipped; stops 0 and 2 are 0.01 degrees
  // apart, giving 834 s.
  in.coordinates = {0, 0, kNaN, 0, 0, 0.01, 3, 3};
  in.stationOffset = {0, 3};
  in.stationMembers = {0, 1, 2};
  EXPECT_EQ(transfers_of(prepare_ok(std::move(in))), (std::vector<Transfer>{{0, 2, 834}, {2, 0, 834}}));

  in = base_input();
  in.coordinates = {0, 0, 0, 0.01, 2, 2, 3, 3};
  in.stationOffset = {0, 2};
  in.stationMembers = {0, 1};
  // At 1e-9 km/h the walk time is finite but far beyond 2^32 s and saturates; at the smallest
  // positive speed it is no longer finite and the walk is left out.
  in.walkingSpeedKph = 1e-9;
  EXPECT_EQ(transfers_of(prepare_ok(in)), (std::vector<Transfer>{{0, 1, 4294967295u}, {1, 0, 4294967295u}}));
  in.walkingSpeedKph = std::numeric_limits<double>::denorm_min();
  EXPECT_TRUE(transfers_of(prepare_ok(in)).empty());
}

// Every ordered pair of a station's members asks for a walk: stations of 1448, 44, 2 and 2
// members ask for exactly the 2^21 walks one call may ask for, and one more station of 2 goes
// past them. A pair counts whether it gets its walk or not (here: no member has coordinates).
TEST(TimetablePreparation, StationWalksStopAtTheLimit) {
  // Each member is a new retained stop 1e-5 degrees of longitude after the previous one, at the
  // given latitude.
  const auto stations = [](std::vector<std::uint32_t> sizes, double latitude = 0) {
    TimetablePreparationInput in;
    in.stationOffset = {0};
    for (std::uint32_t size : sizes) {
      for (std::uint32_t k = 0; k < size; ++k) {
        const std::uint32_t stop = std::uint32_t(in.retainedStops.size());
        in.stationMembers.push_back(stop);
        in.retainedStops.push_back(1);
        in.coordinates.insert(in.coordinates.end(), {k * 1e-5, latitude});
      }
      in.stationOffset.push_back(std::uint32_t(in.stationMembers.size()));
    }
    in.walkingSpeedKph = 4.8;
    return in;
  };
  // Ordered pairs: 1448 * 1447 = 2095256, plus 44 * 43 = 1892, plus 2 and 2, which makes 2097152
  // walks.
  EXPECT_EQ(prepare_ok(stations({1448, 44, 2, 2})).transferTo.size(), 2097152u);
  auto beyond = prepare_timetable_indexes(stations({1448, 44, 2, 2, 2}));
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().status, Status::InvalidArg);
  EXPECT_EQ(beyond.error().message, "Timetable preparation: more than 2097152 station walks");

  // With a NaN latitude no walk can be computed, yet the pairs still count toward the limit, so
  // the extra station fails the same way.
  EXPECT_TRUE(prepare_ok(stations({1448, 44, 2, 2}, kNaN)).transferTo.empty());
  auto unplaced = prepare_timetable_indexes(stations({1448, 44, 2, 2, 2}, kNaN));
  ASSERT_FALSE(unplaced.ok());
  EXPECT_EQ(unplaced.error().message, "Timetable preparation: more than 2097152 station walks");
}

}  // namespace
}  // namespace kesu::timetable
