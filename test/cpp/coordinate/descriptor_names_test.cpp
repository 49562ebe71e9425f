// The readers of host-given paths given a descriptor's name, /proc/self/fd/<n>, as a host that
// opened a prepared folder's files hands them over: each reads the file the descriptor holds,
// though another preparation's file was renamed in at its name meanwhile, and a descriptor no
// longer open is refused in EBADF's words.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>

#include "../../../tools/street_cch_files.h"
#include "access/access_profile_snapshot.h"
#include "coordinate/coordinate_kernel.h"
#include "coordinate/prepared_opening.h"
#include "output/shape_source.h"
#include "preparation/store_fixture.h"
#include "street/street_fixture.h"
#include "timetable/preparation/source.h"

namespace kesu::coordinate {
namespace {

using namespace street::testing;

// A prepared file of each kind, twice: one held open by the host, the other renamed in over it.
class PreparedTwice {
 public:
  PreparedTwice() {
    for (const auto& [folder, graph] : {std::pair{&held_, lattice_json()}, std::pair{&renamed_, std::string(kTwoNodes)}}) {
      write_file(folder->file("streets"), snapshot_bytes(graph));
      tools::write_street_cch_files(folder->file("streets"), folder->file("streets.cch"), folder->file("streets.metric"));
    }
    // The store's and the shapes' rows tell the two apart: 1 connection and 2 points, or 2 and 3.
    for (test::TempStore* store : {&held_store_, &renamed_store_}) store->create_connections();
    for (test::TempStore* shapes : {&held_shapes_, &renamed_shapes_}) {
      shapes->exec(std::string(test::written(output::shape_database_schema(), "shape_points")));
    }
    held_store_.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1)");
    held_shapes_.exec("INSERT INTO shape_points VALUES ('s', 1, 1, 1), ('s', 2, 2, 2)");
    renamed_store_.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1),('T','R','S',NULL,'b','c',2,3,2)");
    renamed_shapes_.exec("INSERT INTO shape_points VALUES ('s', 1, 1, 1), ('s', 2, 2, 2), ('s', 3, 3, 3)");
  }
  ~PreparedTwice() {
    for (const int fd : opened_) ::close(fd);
  }

  // The name of a descriptor of the held file `name` (a street file, "store" or "shapes"), opened
  // as the host opens it; then the renamed one is renamed over it.
  std::string hand_over(const std::string& name) {
    const test::TempStore* held = name == "store" ? &held_store_ : name == "shapes" ? &held_shapes_ : nullptr;
    const test::TempStore* renamed = name == "store" ? &renamed_store_ : &renamed_shapes_;
    const std::string path = held ? held->path() : held_.file(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    opened_.push_back(fd);
    fs::rename(held ? renamed->path() : renamed_.file(name), path);
    return "/proc/self/fd/" + std::to_string(fd);
  }
  std::string held(const std::string& name) const { return held_.file(name); }

 private:
  static constexpr const char* kTwoNodes = R"({"nodes": [[8.47, 49.48], [8.471, 49.48]], "twoWay": [[0, 1]]})";
  TempDir held_{"descriptor-held"}, renamed_{"descriptor-renamed"};
  test::TempStore held_store_, renamed_store_, held_shapes_, renamed_shapes_;
  std::vector<int> opened_;
};

template <class T, class Count>
std::string told(Result<T> result, Count count) {
  return result.ok() ? std::to_string(count(result.value())) : result.error().message;
}

TEST(DescriptorNames, EachReaderReadsTheFileTheDescriptorHolds) {
  const auto nodes = [](const CoordinateKernel& kernel) { return kernel.snapshot->node_count(); };
  const auto store = [](const std::string& name) {
    timetable::ServiceTimetableInput input;
    input.storePath = name;
    input.serviceIds = {"S"};
    return told(timetable::read_service_timetable(input), [](const auto& read) { return read.departureSeconds.size(); });
  };
  const auto shapes = [](const std::string& name) {
    auto source = output::ShapeGeometrySource::open(name);
    if (!source.ok()) return source.error().message;
    return told(source->read_shape("s"), [](const auto& shape) { return shape ? shape->point_count() : 0; });
  };
  const struct {
    const char* reader;
    std::function<std::string(PreparedTwice&)> read;
    std::string expected;  // what the held files hold
  } cases[] = {
      {"new CoordinateKernel", [&](PreparedTwice& f) { return told(new_coordinate_kernel(f.hand_over("streets")), nodes); },
       "9"},
      {"openPrepared", [&](PreparedTwice& f) {
         return told(open_prepared(f.hand_over("streets"), {f.hand_over("streets.cch"), f.hand_over("streets.metric")}), nodes);
       }, "9"},
      {"readServiceTimetable", [&](PreparedTwice& f) { return store(f.hand_over("store")); }, "1"},
      {"ShapeGeometrySource", [&](PreparedTwice& f) { return shapes(f.hand_over("shapes")); }, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    PreparedTwice files;
    EXPECT_EQ(c.read(files), c.expected);
  }

  // A descriptor no longer open.
  const int closed = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 900);
  ::close(closed);
  const std::string name = "/proc/self/fd/" + std::to_string(closed);
  EXPECT_EQ(told(new_coordinate_kernel(name), nodes), "Bad file descriptor");
  PreparedTwice files;
  EXPECT_EQ(told(open_prepared(files.held("streets"), {name, files.held("streets.metric")}), nodes), "Bad file descriptor");
  EXPECT_EQ(store(name), "Native service timetable: Bad file descriptor");
  auto kernel = new_coordinate_kernel(files.held("streets"));
  ASSERT_TRUE(kernel.ok());
  EXPECT_EQ(told(access::read_access_profile_snapshot(*kernel->snapshot, nullptr, name, "key"), [](const auto&) { return 0; }),
            "Unable to inspect native access profile: Bad file descriptor (os error 9)");
  EXPECT_EQ(shapes(name), "Native shape geometry: Bad file descriptor");
}

}  // namespace
}  // namespace kesu::coordinate
