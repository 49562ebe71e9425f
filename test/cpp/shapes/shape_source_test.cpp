#include "output/shape_source.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/declared_schema.h"

namespace kesu::output {
namespace {

namespace fs = std::filesystem;

TEST(ShapeSource, CoordinateTextReadsAsATrimmedDecimalNumber) {
  const double nan = std::nan("");
  const struct {
    const char* text;
    double expected;  // NaN: the row is left out
  } cases[] = {
      {"", 0},           {"  \t", 0},       {"12.5", 12.5},   {" -7.25 ", -7.25}, {"+3", 3},
      {"1.", 1},         {".5", 0.5},       {"-.5", -0.5},    {"1e3", 1000},      {"1E+3", 1000},
      {"2.5e-1", 0.25},  {"1e-400", 0},     {"-1e-400", -0.0}, {"\u00a02\u3000", 2}, {"1e400", nan},
      {".", nan},        {"e5", nan},       {"1e", nan},      {"1 2", nan},       {"0x10", nan},
      {"inf", nan},      {"NaN", nan},      {"--1", nan},     {"1,5", nan},       {"abc", nan},
      {"\xff" "1", nan}, {"1\xc0\x80", nan}, {"\xed\xa0\x80", nan},
  };
  for (const auto& c : cases) {
    const auto value = parse_coordinate_text(c.text);
    if (std::isnan(c.expected)) {
      EXPECT_FALSE(value) << '"' << c.text << '"';
    } else {
      ASSERT_TRUE(value) << '"' << c.text << '"';
      EXPECT_EQ(*value, c.expected) << '"' << c.text << '"';
      EXPECT_EQ(std::signbit(*value), std::signbit(c.expected)) << '"' << c.text << '"';
    }
  }
}

class ShapeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kesu-shape-source-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string database(const char* sql) {
    const std::string path = dir_ / "shapes.sqlite";
    fs::remove(path);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return path;
  }

  fs::path dir_;
};

// shape_points as gtfs-to-shapes creates it.
const std::string kPoints = std::string(test::written(shape_database_schema(), "shape_points")) + ";";

std::vector<double> flat_points(const ShapeGeometry& g) {
  std::vector<double> flat;
  for (const auto& p : g.points()) flat.insert(flat.end(), {p.lon, p.lat});
  return flat;
}

TEST_F(ShapeSourceTest, ReadsPointsInSequenceOrderAndSkipsUnreadableRows) {
  // Values of each kind under the declaration gtfs-to-shapes writes, which would have made the
  // texts numbers and refused the NULL: rows only a hostile writer's bytes hold.
  const std::string path = database((
      "CREATE TABLE shape_points(shape_id, sequence, lon, lat, PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID;"
      "INSERT INTO shape_points VALUES"
      " ('a', 5, 5.5, 6), ('a', 1, 1, 2), ('a', 3, ' 3.25 ', '4'), ('a', 2, NULL, ''),"
      " ('a', 4, x'01', 1), ('a', 6, 'junk', 1), ('a', 7, 1, 9e999), ('a', 8, 7, 8),"
      " ('b', 1, 1, 1), ('b', 2, 'x', 2), ('7', 1, 0, 0), ('7', 2, 0, 1);" +
      test::declaring("shape_points", test::written(shape_database_schema(), "shape_points"))).c_str());
  auto source = ShapeGeometrySource::open(path);
  ASSERT_TRUE(source.ok()) << source.error().message;
  auto a = source->read_shape("a");
  ASSERT_TRUE(a.ok() && a.value());
  EXPECT_EQ(flat_points(*a.value()), (std::vector<double>{1, 2, 0, 0, 3.25, 4, 5.5, 6, 7, 8}));
  for (const char* none : {"b", "missing", ""}) {  // one usable row, or none
    auto shape = source->read_shape(none);
    ASSERT_TRUE(shape.ok());
    EXPECT_FALSE(shape.value()) << none;
  }
  EXPECT_EQ(source->read_shape("7").value()->point_count(), 2u);  // the id is compared as text

  source->close();
  source->close();
  auto closed = source->read_shape("a");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "Native shape geometry: source is closed");
}

TEST_F(ShapeSourceTest, OpenAndQueryFailuresCarrySqliteText) {
  const std::string missing = dir_ / "missing.sqlite";
  auto opened = ShapeGeometrySource::open(missing);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message, "Native shape geometry: unable to open database file");
  EXPECT_FALSE(fs::exists(missing));

  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir_.string()}) {  // a FIFO fails at once instead of waiting
    auto refused = ShapeGeometrySource::open(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Native shape geometry: not a regular file");
  }

  auto other = ShapeGeometrySource::open(database(std::string(test::written(shape_database_schema(), "store_info")).c_str()));
  ASSERT_TRUE(other.ok()) << other.error().message;
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed read leaves the source usable
    auto read = other->read_shape("a");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "Native shape geometry: no such table: shape_points");
  }

  std::ofstream(dir_ / "junk.sqlite") << "this is not a database, only some text long enough to look at";
  auto junk = ShapeGeometrySource::open(dir_ / "junk.sqlite");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message, "Native shape geometry: file is not a database");
}

TEST_F(ShapeSourceTest, ADatabaseInWriteAheadModeIsRefusedAndNothingIsWrittenBesideIt) {
  const std::string path = database("CREATE TABLE shape_points(shape_id, sequence, lon, lat); PRAGMA journal_mode=WAL;");
  auto refused = ShapeGeometrySource::open(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "Native shape geometry: database in write-ahead mode, which is not opened: a reader would write its log and "
            "index beside it");
  EXPECT_FALSE(fs::exists(path + "-shm"));
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

// What lies beside a database: a journal SQLite would roll it back with, a write-ahead log it
// would read it through, that log's index. One there as the source opens is refused, naming it;
// one put there later is never read, and nothing is written beside the database.
TEST_F(ShapeSourceTest, AFileBesideTheDatabaseIsRefusedNamingItAndOnePutThereLaterIsNeverRead) {
  const std::string path = database((kPoints + "INSERT INTO shape_points VALUES ('s', 1, 1, 1), ('s', 2, 2, 2);").c_str());
  const auto listed = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  };
  // (Every file beside a store is refused alike: see the service timetable's reader.)
  std::ofstream(path + "-wal") << std::string(4096, 'x');
  const auto beside = listed();
  auto refused = ShapeGeometrySource::open(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Native shape geometry: database with " + path +
                                         "-wal beside it, which is not opened: a write-ahead log SQLite would read it through");
  EXPECT_EQ(listed(), beside);
  fs::remove(path + "-wal");

  auto source = ShapeGeometrySource::open(path);
  ASSERT_TRUE(source.ok()) << source.error().message;
  // A log with committed frames that move every point, made on a copy in write-ahead mode.
  const std::string copy = (dir_ / "copy.sqlite").string();
  fs::copy_file(path, copy);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; UPDATE shape_points SET lon = lon + 10;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  fs::copy_file(copy + "-wal", path + "-wal");
  sqlite3_close(db);
  fs::remove(copy);
  const auto held = listed();
  auto shape = source->read_shape("s");
  ASSERT_TRUE(shape.ok()) << shape.error().message;
  ASSERT_TRUE(shape->has_value());
  EXPECT_EQ((*shape)->points()[0].lon, 1);
  EXPECT_EQ(listed(), held);
}

// The source reads the file it opened, through its descriptor: another database renamed over
// its name is not read, and a file cut short or written over in place since is an error of the
// read that meets it, in SQLite's words, never a signal that ends the process.
TEST_F(ShapeSourceTest, AReadMeetsTheFileOpenedWhateverIsDoneToItsNameOrBytes) {
  const std::string rows =
      kPoints + "WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 3000) INSERT INTO shape_points "
      "SELECT 's', k, ";
  const std::string malformed = "Native shape geometry: database disk image is malformed";
  const struct {
    const char* name;
    void (*change)(const std::string& path, const std::string& other);
    std::string expected;  // the first longitude read, or the error
  } cases[] = {
      {"another database renamed over it", [](const std::string& path, const std::string& other) { fs::rename(other, path); },
       "1"},
      {"cut to nothing in place", [](const std::string& path, const std::string&) { fs::resize_file(path, 0); }, malformed},
      {"another file's bytes written over it in place", [](const std::string& path, const std::string&) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(1 << 20, '7');
       }, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = (dir_ / "other.sqlite").string();
    fs::rename(database((rows + "2, k FROM r;").c_str()), other);
    const std::string path = database((rows + "1, k FROM r;").c_str());
    auto source = ShapeGeometrySource::open(path);
    ASSERT_TRUE(source.ok()) << source.error().message;
    c.change(path, other);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto shape = source->read_shape("s");
      const std::string read = !shape.ok() ? shape.error().message
                               : !*shape   ? std::string("no shape")
                                           : std::to_string(int((*shape)->points()[0].lon));
      EXPECT_EQ(read, c.expected);
    }
    source->close();
  }
}

// A database is read only where its schema is what gtfs-to-shapes writes: a view of the table's
// name (here one that makes each longitude 4 KiB longer, as one of 900 MB would from a file of a
// few pages), a trigger, a table of other columns, an index or any other object is refused as the
// source opens.
TEST_F(ShapeSourceTest, ADatabaseIsReadOnlyAsItsWriterDeclaresIt) {
  const std::string prefix = "Native shape geometry: database with ";
  const std::string declared = " declared otherwise than in a shape database, which is not read: a shape database declares it ";
  const std::string otherPoints = prefix + "table shape_points" + declared + kPoints.substr(0, kPoints.size() - 1);
  const std::string rows = "INSERT INTO shape_points VALUES ('s', 1, 1, 1), ('s', 2, 2, 2);";
  const struct {
    const char* name;
    std::string sql;
    std::string expected;  // the refusal, or the points read
  } cases[] = {
      {"as written", kPoints + rows, "2 points"},
      {"a view of the table's name",
       kPoints + rows +
           "ALTER TABLE shape_points RENAME TO p0; CREATE VIEW shape_points AS SELECT shape_id, sequence, "
           "CAST(zeroblob(4096) AS TEXT) || lon AS lon, lat FROM p0;",
       prefix + "view shape_points, which is not read: a shape database holds no view"},
      {"a trigger", kPoints + rows + "CREATE TRIGGER t AFTER DELETE ON shape_points BEGIN SELECT 1; END;",
       prefix + "trigger t, which is not read: a shape database holds no trigger"},
      {"an extra column",
       "CREATE TABLE shape_points(shape_id TEXT NOT NULL, sequence INTEGER NOT NULL, lon REAL NOT NULL, lat REAL NOT "
       "NULL, note TEXT, PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID;",
       otherPoints},
      {"a missing column",
       "CREATE TABLE shape_points(shape_id TEXT NOT NULL, sequence INTEGER NOT NULL, lon REAL NOT NULL, "
       "PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID;",
       otherPoints},
      {"columns of no type", "CREATE TABLE shape_points(shape_id, sequence, lon, lat);", otherPoints},
      {"a generated column",
       "CREATE TABLE shape_points(shape_id TEXT NOT NULL, sequence INTEGER NOT NULL, lon REAL NOT NULL, lat REAL "
       "GENERATED ALWAYS AS (CAST(zeroblob(4096) AS TEXT)), PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID;",
       otherPoints},
      {"an index", kPoints + "CREATE INDEX shape_points_lon ON shape_points(lon);",
       prefix + "index shape_points_lon, which is not read: a shape database holds no index"},
      {"another table", kPoints + "CREATE TABLE other(x);",
       prefix + "table other, which is not read: a shape database holds no table of that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = ShapeGeometrySource::open(database(c.sql.c_str()));
    if (!source.ok()) {
      EXPECT_EQ(source.error().message, c.expected);
      continue;
    }
    auto shape = source->read_shape("s");
    EXPECT_EQ(shape.ok() ? std::to_string((*shape)->point_count()) + " points" : shape.error().message, c.expected);
  }

}

TEST_F(ShapeSourceTest, NamesStartingWithFileAreFileNamesNotUris) {
  database((kPoints + "INSERT INTO shape_points VALUES ('s', 1, 1, 1), ('s', 2, 2, 2);").c_str());
  fs::rename(dir_ / "shapes.sqlite", dir_ / "file:shapes.sqlite?mode=ro");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  auto source = ShapeGeometrySource::open("file:shapes.sqlite?mode=ro");
  fs::current_path(previous);
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(source->read_shape("s").value()->point_count(), 2u);
}

}  // namespace
}  // namespace kesu::output
