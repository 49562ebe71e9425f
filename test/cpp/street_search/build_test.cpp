// The street CCH index build: unit conversion, the order of its failures, the files it writes
// and what it leaves behind when persistence fails.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "street_cch_fixture.h"

namespace kesu::street_search {
namespace {

namespace fs = std::filesystem;
using street::testing::load_graph;
using testing::TempDir;

// Reads the whole file as raw bytes, so that two index files can be compared byte for byte.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names in `dir` that look like temporary files of a write.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> names;
  // Only the top level of `dir` is listed, and only names ending in `.tmp` count.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
  }
  return names;
}

// Two nodes joined by a two-way street of `meters`.
tools::StreetGraphInput one_street(double meters) {
  // Both directions carry the same `meters`, so the forward and backward metric values can be
  // checked against one expected number.
  tools::StreetGraphInput graph;
  graph.lon = {8.47, 8.471};
  graph.lat = {49.48, 49.48};
  graph.edges = {{0, 1, meters}, {1, 0, meters}};
  return graph;
}

// At 10000 units per meter, rounding goes half away from zero and the result is clamped. For
// example, 0.00025 m is 2.5 units and becomes 3, 0.00004999 m is 0.4999 and becomes 0, and
// 12.34567 m is 123456.7 and becomes 123457. 214748.3646 m is exactly 2147483646, which is also
// the result for 300000 and for infinity. Negative input and NaN give 0.
TEST(StreetCchUnits, RoundHalfAwayFromZeroAndClamp) {
  const std::pair<double, std::uint32_t> cases[] = {
      {0.00025, 3},        {0.00004999, 0},          {0.00005, 1},       {-0.0, 0},
      {1.5, 15000},        {214748.3646, 2147483646}, {300000, 2147483646}, {-3, 0},
      {INFINITY, 2147483646}, {NAN, 0},
  };
  for (const auto& [meters, units] : cases) EXPECT_EQ(street_distance_units(meters), units) << meters;
  const std::vector<double> distances = {0.00025, 214748.3646, 0, 12.34567};
  EXPECT_EQ(collect_street_metric_units(distances), (std::vector<std::uint32_t>{3, 2147483646, 0, 123457}));
}

TEST(StreetCchBuild, EdgeLengthsBecomeMetricUnits) {
  TempDir dir("street-cch-units");
  // 214748.3646 m is accepted here, while 214748.3647 m is rejected as too long when an index is
  // built.
  for (const auto& [meters, units] : {std::pair{0.00025, 3u}, {0.00004999, 0u}, {-0.0, 0u}, {214748.3646, 2147483646u}}) {
    const auto loaded = load_graph(dir, one_street(meters));
    const auto kernel = coordinate::build_kernel_state(loaded.snapshot);
    auto built = build_street_cch_index(kernel, {dir.file("u.cch"), dir.file("u.metric"), std::nullopt});
    ASSERT_TRUE(built.ok()) << built.error().message;
    const cch::MappedCchMetric metric = cch::open_cch_metric(dir.file("u.metric"));
    // The two directed input edges become one CCH arc, which holds its length once forward and
    // once backward.
    ASSERT_EQ(metric.cch_arc_count(), 1u);
    EXPECT_EQ(metric.view().forward[0], units) << meters;
    EXPECT_EQ(metric.view().backward[0], units) << meters;
  }
}

// The checks run in a fixed order. The destination directory is checked first, then edge lengths,
// then the strategy name, then whether both paths name the same file. A case that would fail
// several checks reports only the earliest one.
TEST(StreetCchBuild, FailuresInTheirOrder) {
  TempDir dir("street-cch-errors");
  const auto good = coordinate::build_kernel_state(load_graph(dir, one_street(50)).snapshot);
  // This kernel fails the edge check, so the cases that use it show which checks come before that
  // one.
  const auto too_long = coordinate::build_kernel_state(load_graph(dir, one_street(214748.3647)).snapshot);
  // Each of these is a path that is not a usable destination directory: a plain file used as a
  // parent, a bare name, the root, and an empty path. A symlinked directory is set up as an alias
  // for the same-file check.
  street::testing::write_file(dir.file("plain-file"), "x");
  fs::create_directory(dir.file("sub"));
  fs::create_directory_symlink(dir.file("sub"), dir.file("sub-link"));

  const std::string missing = "Street CCH destination directory does not exist.";
  const std::string edge = "Street CCH metric requires finite non-negative edges no longer than 214748.365 m.";
  const std::string strategy = "Street CCH orderStrategy must be inertial or degree.";
  const std::string same = "Unable to persist street CCH index: structurePath and metricPath name the same file";
  const std::string ok_s = dir.file("a.cch"), ok_m = dir.file("a.metric");
  struct Case {
    const coordinate::CoordinateKernel* kernel;
    StreetCchBuildInput input;
    std::string message;
  } cases[] = {
      {&too_long, {"bare.cch", ok_m, "bogus"}, missing},
      {&too_long, {ok_s, dir.file("none/a.metric"), "bogus"}, missing},
      {&too_long, {dir.file("plain-file/a.cch"), ok_m, "bogus"}, missing},
      {&too_long, {"/", ok_m, "bogus"}, missing},
      {&too_long, {"", ok_m, "bogus"}, missing},
      {&too_long, {ok_s, ok_m, "bogus"}, edge},
      {&too_long, {ok_s, ok_m, std::nullopt}, edge},
      {&good, {"./bare.cch", ok_m, "Inertial"}, strategy},  // "./" gives the bare name a parent
      {&good, {ok_s, ok_m, ""}, strategy},
      {&good, {ok_s, ok_s, "degree"}, same},
      {&good, {dir.file("sub/x"), dir.file("sub-link/x"), std::nullopt}, same},
      {&good, {dir.file("sub/x"), dir.file("sub/./x/"), std::nullopt}, same},
  };
  for (const Case& c : cases) {
    auto built = build_street_cch_index(*c.kernel, c.input);
    ASSERT_FALSE(built.ok()) << c.input.structurePath;
    EXPECT_EQ(built.error().status, Status::GenericFailure);
    EXPECT_EQ(built.error().message, c.message) << c.input.structurePath << " " << c.input.metricPath;
  }
  // No failing case leaves a structure file or a temporary file behind.
  EXPECT_FALSE(fs::exists(ok_s));
  EXPECT_FALSE(fs::exists(dir.file("sub/x")));
  EXPECT_TRUE(temporaries(dir.file("sub")).empty());
}

TEST(StreetCchBuild, WritesBothFilesAndReportsThem) {
  TempDir dir("street-cch-files");
  // With a fixed seed, each run of the test builds the same random graph.
  std::mt19937_64 rng(7);
  const auto loaded = load_graph(dir, testing::random_street_graph(rng, 80, 150));
  const auto kernel = coordinate::build_kernel_state(loaded.snapshot);
  std::string inertial_bytes;
  for (const std::optional<std::string>& strategy : {std::optional<std::string>("inertial"), std::optional<std::string>(),
                                                     std::optional<std::string>("degree")}) {
    // Every strategy writes to the same two paths, so each build replaces the files of the
    // previous one.
    const std::string s = dir.file("s.cch"), m = dir.file("s.metric");
    auto built = build_street_cch_index(kernel, {s, m, strategy});
    ASSERT_TRUE(built.ok()) << built.error().message;
    const StreetCchBuildResult& r = built.value();
    const cch::MappedCch structure = cch::open_cch_bundle(s);
    const cch::MappedCchMetric metric = cch::open_cch_metric(m);
    EXPECT_EQ(r.nodeCount, loaded.snapshot->node_count());
    EXPECT_EQ(r.edgeCount, loaded.snapshot->edge_count());
    EXPECT_EQ(r.cchArcCount, structure.cch_arc_count());
    EXPECT_EQ(metric.cch_arc_count(), structure.cch_arc_count());
    EXPECT_EQ(structure.node_count(), r.nodeCount);
    EXPECT_FALSE(structure.has_payload());  // a street index is queried, never customized again
    // This is the same 10000 units per meter that the unit conversion above uses.
    EXPECT_EQ(r.distanceUnitsPerMeter, 10000.0);
    EXPECT_EQ(r.structureBytes, static_cast<double>(fs::file_size(s)));
    EXPECT_EQ(r.metricBytes, static_cast<double>(fs::file_size(m)));
    // The total may exceed the sum of the timed phases, since work outside those phases is counted
    // in it.
    EXPECT_GE(r.totalNs, r.orderNs + r.structureNs + r.customizationNs + r.persistenceNs);
    // Passing an empty name refers to the test directory itself, so this checks that no `.tmp`
    // file is left at its top level.
    EXPECT_TRUE(temporaries(dir.file("")).empty());
    // An absent strategy is the inertial order, and the order is deterministic.
    if (strategy.value_or("inertial") == "inertial") {
      // The explicit "inertial" run comes first and stores its bytes, and the absent-strategy run
      // must then reproduce them exactly.
      if (inertial_bytes.empty()) {
        inertial_bytes = file_bytes(s);
      } else {
        EXPECT_EQ(file_bytes(s), inertial_bytes);
      }
    }
  }
}

TEST(StreetCchBuild, GraphsWithoutEdgesOrNodes) {
  TempDir dir("street-cch-tiny");
  tools::StreetGraphInput lonely;
  lonely.lon = {8.47};
  lonely.lat = {49.48};
  // The empty graph and a single node without edges both have to build, under either strategy,
  // into an index with no arcs.
  for (const tools::StreetGraphInput& graph : {tools::StreetGraphInput{}, lonely}) {
    const auto kernel = coordinate::build_kernel_state(load_graph(dir, graph).snapshot);
    for (const char* strategy : {"inertial", "degree"}) {
      auto built = build_street_cch_index(kernel, {dir.file("t.cch"), dir.file("t.metric"), std::string(strategy)});
      ASSERT_TRUE(built.ok()) << built.error().message;
      EXPECT_EQ(built->nodeCount, graph.lon.size());
      EXPECT_EQ(built->cchArcCount, 0u);
      EXPECT_EQ(cch::open_cch_bundle(dir.file("t.cch")).node_count(), graph.lon.size());
    }
  }
}

TEST(StreetCchBuild, AFailedRenameLeavesNoTemporaryFile) {
  TempDir dir("street-cch-rename");
  const auto kernel = coordinate::build_kernel_state(load_graph(dir, one_street(50)).snapshot);
  // Because the metric path is an existing directory, the final rename of the metric file fails.
  fs::create_directory(dir.file("taken"));  // a directory where the metric should go
  auto built = build_street_cch_index(kernel, {dir.file("s.cch"), dir.file("taken"), std::nullopt});
  ASSERT_FALSE(built.ok());
  // The message embeds the operating system's error text.
  EXPECT_EQ(built.error().message, "Unable to persist street CCH index: Is a directory (os error 21)");
  EXPECT_TRUE(temporaries(dir.file("")).empty());
  EXPECT_TRUE(fs::is_directory(dir.file("taken")));
  // The structure file is renamed into place before the metric, and it is not removed when the
  // metric rename then fails.
  EXPECT_TRUE(fs::exists(dir.file("s.cch")));  // its rename came first and stays
}

}  // namespace
}  // namespace kesu::street_search
