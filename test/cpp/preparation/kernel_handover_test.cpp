// The reader's columns and the prepared indexes, handed over unchanged, make a timetable
// kernel input that the kernel accepts.
#include <gtest/gtest.h>

#include <random>

#include "store_fixture.h"
#include "timetable/kernel.h"
#include "timetable/preparation/preparation.h"
#include "timetable/preparation/source.h"

namespace kesu::timetable {
namespace {

using test::TempStore;

// Copies the departure, from-stop and boarding columns from the read, keeps every stop, and places
// each stop at a random point within 0.01 degrees of (13, 52). Stops are cut into consecutive
// stations with a chance of one in three after each stop; a cut after the last stop plus the
// closing offset gives an empty final station, which preparation accepts. Five random transfers of
// up to 399 s are added.
TimetablePreparationInput preparation_for(const ServiceTimetableResult& read, std::mt19937& rng) {
  TimetablePreparationInput in;
  in.departureSeconds = read.departureSeconds;
  in.fromStop = read.fromStop;
  in.canBoard = read.canBoard;
  in.retainedStops.assign(read.stopCount, 1);
  for (std::uint32_t s = 0; s < read.stopCount; ++s) {
    in.coordinates.push_back(13.0 + double(rng() % 100) * 1e-4);
    in.coordinates.push_back(52.0 + double(rng() % 100) * 1e-4);
  }
  in.stationOffset = {0};
  for (std::uint32_t s = 0; s < read.stopCount; ++s) {
    in.stationMembers.push_back(s);
    if (rng() % 3 == 0) in.stationOffset.push_back(std::uint32_t(in.stationMembers.size()));
  }
  in.stationOffset.push_back(std::uint32_t(in.stationMembers.size()));
  // The stopCount guard avoids rng() % 0, which would be undefined for a store with no stops.
  for (int k = 0; k < 5 && read.stopCount > 0; ++k) {
    in.transferFrom.push_back(rng() % read.stopCount);
    in.transferTo.push_back(rng() % read.stopCount);
    in.transferSeconds.push_back(double(rng() % 400));
  }
  in.walkingSpeedKph = 4.8;
  return in;
}

// Takes both results by value so that every column can be moved into an owned Column without
// copying.
Result<TimetableKernel> build_kernel(ServiceTimetableResult read, TimetablePreparationResult prepared) {
  TimetableKernelInput input;
  input.stopCount = read.stopCount;
  input.runCount = read.runCount;
  input.departureSeconds = Column<std::uint32_t>::owned(std::move(read.departureSeconds));
  input.arrivalSeconds = Column<std::uint32_t>::owned(std::move(read.arrivalSeconds));
  input.fromStop = Column<std::uint32_t>::owned(std::move(read.fromStop));
  input.toStop = Column<std::uint32_t>::owned(std::move(read.toStop));
  input.sequence = Column<std::uint32_t>::owned(std::move(read.sequence));
  input.segmentTrip = Column<std::uint32_t>::owned(std::move(read.segmentTrip));
  input.segmentRun = Column<std::uint32_t>::owned(std::move(read.segmentRun));
  input.continuityBreak = Column<std::uint8_t>::owned(std::move(read.continuityBreak));
  input.canBoard = Column<std::uint8_t>::owned(std::move(read.canBoard));
  input.canAlight = Column<std::uint8_t>::owned(std::move(read.canAlight));
  input.tripStart = Column<std::uint32_t>::owned(std::move(read.tripStart));
  input.departureOffset = Column<std::uint32_t>::owned(std::move(prepared.departureOffset));
  input.departureOrder = Column<std::uint32_t>::owned(std::move(prepared.departureOrder));
  input.transferOffset = Column<std::uint32_t>::owned(std::move(prepared.transferOffset));
  input.transferTo = Column<std::uint32_t>::owned(std::move(prepared.transferTo));
  input.transferDuration = Column<std::uint32_t>::owned(std::move(prepared.transferDuration));
  // One flag per stop, all zero, so no stop is marked forbidden.
  input.forbiddenSameStop = Column<std::uint8_t>::owned(std::vector<std::uint8_t>(read.stopCount, 0));
  return build_timetable_kernel(std::move(input));
}

TEST(KernelHandover, RandomStoresBuildKernels) {
  std::mt19937 rng(5);
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    TempStore store;
    store.create_connections();
    store.create_permissions();
    const auto hops = test::random_hops(rng, 8, 2, 2, 10, 6, 5000);
    std::string permissions = "INSERT INTO connection_permissions VALUES";
    for (std::size_t i = 0; i < hops.size(); ++i) {
      // Each hop gets one permission row: its trip, its sequence and two flags, each true two
      // times in three.
      permissions += std::string(i ? "," : "") + "('" + hops[i].trip + "'," + std::to_string(hops[i].sequence) + "," +
                     std::to_string(rng() % 3 != 0) + "," + std::to_string(rng() % 3 != 0) + ")";
    }
    store.exec(test::connection_rows(hops));
    store.exec(permissions);

    ServiceTimetableInput input;
    input.storePath = store.path();
    input.stopIds = {"s9", "unused"};
    input.hasConnectionPermissions = true;
    input.serviceInstances = std::vector<ServiceInstance>{{"S1", 86400, "d2"}, {"S0", 0, "d1"}, {"S1", 0, "d1"}};
    auto read = read_service_timetable(input);
    ASSERT_TRUE(read.ok()) << read.error().message;
    // Preparation reads the columns through *read before build_kernel moves them out of read, so
    // this order must stay.
    auto prepared = prepare_timetable_indexes(preparation_for(*read, rng));
    ASSERT_TRUE(prepared.ok()) << prepared.error().message;
    auto kernel = build_kernel(std::move(read).value(), std::move(prepared).value());
    ASSERT_TRUE(kernel.ok()) << kernel.error().message;
  }
}

// A circular trip run twice a day under one date text: each instance is its own trip, so the
// second pass does not continue the first one's run back at sequence 1.
TEST(KernelHandover, CircularTripUnderTwoInstancesOfOneDate) {
  TempStore store;
  store.create_connections();
  // Trip loop runs a to b at sequence 1 and b back to a at sequence 2.
  store.exec(
      "INSERT INTO connections VALUES('loop','R','S','0','a','b',100,200,1),('loop','R','S','0','b','a',300,400,2)");
  ServiceTimetableInput input;
  input.storePath = store.path();
  input.serviceInstances = std::vector<ServiceInstance>{{"S", 0, "day"}, {"S", 1000, "day"}};
  auto read = read_service_timetable(input);
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The two instances give trips starting at segments 0 and 2, with 4 as the end offset; runCount
  // 2 shows the second instance starts its own run.
  EXPECT_EQ(read->tripStart, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(read->runCount, 2u);
  std::mt19937 rng(1);
  auto prepared = prepare_timetable_indexes(preparation_for(*read, rng));
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  auto kernel = build_kernel(std::move(read).value(), std::move(prepared).value());
  EXPECT_TRUE(kernel.ok()) << kernel.error().message;
}

}  // namespace
}  // namespace kesu::timetable
