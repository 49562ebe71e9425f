#include <gtest/gtest.h>

#include <functional>

#include "kernel_fixture.h"

namespace kesu::timetable {
namespace {

using testing::RawTimetable;
using testing::small_timetable;

// A column owner whose host can detach it, and which counts how many owners are alive.
class HostSource final : public ColumnSource {
 public:
  HostSource(std::shared_ptr<int> alive, std::shared_ptr<bool> attached)
      : alive_(std::move(alive)), attached_(std::move(attached)) {
    ++*alive_;
  }
  ~HostSource() override { --*alive_; }
  bool still_attached(const void*, std::size_t) const override { return *attached_; }

 private:
  std::shared_ptr<int> alive_;
  std::shared_ptr<bool> attached_;
};

// Every column of `in` re-made over a HostSource that shares `alive` and `attached`. The data
// stay with the original owners, held alive by `keep`.
struct HostColumns {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::shared_ptr<bool> attached = std::make_shared<bool>(true);
  std::vector<std::shared_ptr<void>> keep;

  template <class T>
  void borrow(Column<T>& column) {
    auto owner = std::make_shared<Column<T>>(column);
    keep.push_back(owner);
    column = Column<T>(owner->data(), owner->size(), std::make_shared<HostSource>(alive, attached));
  }
  TimetableKernelInput input(const RawTimetable& raw) {
    TimetableKernelInput in = raw.input();
    for_each_column(in, *this);
    return in;
  }
  template <class F>
  static void for_each_column(TimetableKernelInput& in, F& f) {
    f.borrow(in.departureSeconds), f.borrow(in.arrivalSeconds), f.borrow(in.fromStop), f.borrow(in.toStop);
    f.borrow(in.sequence), f.borrow(in.segmentTrip), f.borrow(in.segmentRun), f.borrow(in.continuityBreak);
    f.borrow(in.canBoard), f.borrow(in.canAlight), f.borrow(in.tripStart), f.borrow(in.departureOffset);
    f.borrow(in.departureOrder), f.borrow(in.transferOffset), f.borrow(in.transferTo);
    f.borrow(in.transferDuration), f.borrow(in.forbiddenSameStop);
    if (in.sameStopTransferMinimum) f.borrow(*in.sameStopTransferMinimum);
  }
};

TEST(KernelColumns, KeepsTwelveColumnsAndReleasesTheRest) {
  RawTimetable raw = small_timetable();
  raw.sameStopTransferMinimum = std::vector<std::uint32_t>(6, 0);
  HostColumns host;
  {
    auto built = build_timetable_kernel(host.input(raw));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(*host.alive, 12);
  }
  EXPECT_EQ(*host.alive, 0);
}

TEST(KernelColumns, FailedBuildsReleaseEveryColumn) {
  for (auto mutate : std::vector<std::function<void(RawTimetable&)>>{
           [](RawTimetable& t) { t.canBoard[0] = 2; },    // inconsistent
           [](RawTimetable& t) { t.runCount = 4; },       // empty run
           [](RawTimetable& t) { t.sequence[1] = 1; },    // run shape
       }) {
    RawTimetable raw = small_timetable();
    mutate(raw);
    HostColumns host;
    EXPECT_FALSE(build_timetable_kernel(host.input(raw)).ok());
    EXPECT_EQ(*host.alive, 0);
  }
}

// Makes the `target`-th column of for_each_column detachable.
struct OneDetachable {
  std::shared_ptr<bool> attached = std::make_shared<bool>(true);
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  int target = 0;
  int index = 0;
  template <class T>
  void borrow(Column<T>& column) {
    if (index++ != target) return;
    column = Column<T>(column.data(), column.size(), std::make_shared<HostSource>(alive, attached));
  }
};

// Each of the twelve kept columns, detached alone, is noticed.
TEST(KernelColumns, DetachingAnyKeptColumnIsNoticed) {
  const RawTimetable raw = small_timetable();
  // Column order of for_each_column; 11 to 15 are released by the build.
  for (int target : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16}) {
    // Keep the data alive beside the detachable column: the raw input's owners go with `in`,
    // so take a second input whose columns stay untouched.
    TimetableKernelInput data = raw.input();
    TimetableKernelInput in = data;
    OneDetachable one;
    one.target = target;
    HostColumns::for_each_column(in, one);
    auto built = build_timetable_kernel(std::move(in));
    ASSERT_TRUE(built.ok());
    EXPECT_TRUE(built->columns_attached());
    EXPECT_TRUE(built->check_columns_attached().ok());
    *one.attached = false;
    EXPECT_FALSE(built->columns_attached()) << target;
    auto checked = built->check_columns_attached();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().status, Status::GenericFailure);
    EXPECT_EQ(checked.error().message, kDetachedMessage);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Builds a kernel whose workspaces need over a gigabyte with only 64 MB of address space left;
// 0 when the build answered with the allocation error.
int build_without_room() {
  RawTimetable many_stops = testing::long_run(20000);
  many_stops.stopCount = 1u << 22;
  many_stops.forbiddenSameStop.assign(many_stops.stopCount, 0);
  many_stops.departureOffset.resize(many_stops.stopCount + 1, many_stops.departureOffset.back());
  many_stops.transferOffset.assign(many_stops.stopCount + 1, 0);
  TimetableKernelInput in = many_stops.input();
  testing::limit_address_space(64u << 20);
  auto built = build_timetable_kernel(std::move(in));
  return !built.ok() && built.error().message == kBuildMemoryMessage ? 0 : 1;
}

#endif

// With the address space nearly used up, the build's allocations fail: it must answer with an
// error, not end the process.
TEST(KernelColumns, AllocationFailureIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#else
  EXPECT_EXIT(std::exit(build_without_room()), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace kesu::timetable
