// The side tables of a store read with its connections (storeTables): each table as the store
// holds it, or null where it holds none, one that cannot be read in SQLite's words, and a text
// bounded by the store's size.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/database_path.h"
#include "store_fixture.h"
#include "timetable/preparation/source.h"
#include "timetable/preparation/store_tables.h"

namespace kesu::timetable {
namespace {

using test::TempStore;

// The side tables of `store` as read with its connections, or the read's error.
std::string side_tables(const TempStore& store) {
  ServiceTimetableInput input;
  input.storePath = store.path();
  input.serviceIds = {"S"};
  input.storeTables = true;
  auto result = read_service_timetable(input);
  if (!result.ok()) return result.error().message;
  EXPECT_EQ(result->departureSeconds.size(), 3u) << "the connections are read as ever";
  return result->storeTablesJson.value_or("(none)");
}

// The side tables of `store` read alone (within `limit` bytes), as they are read of a store whose
// schema is not as gtfs-to-store writes it, which a read of the connections refuses first.
Result<std::string> tables_alone(const TempStore& store, std::uint64_t limit) {
  DatabaseFileName file = database_file_name(store.path());
  EXPECT_FALSE(file.refusal);
  sqlite3* raw = nullptr;
  EXPECT_EQ(open_database_file(file, &raw), SQLITE_OK);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  return read_store_tables(db.get(), limit);
}

// Three connections: trip T and two runs of it (stored as T@<first departure>), and trip U.
void connections(TempStore& store) {
  store.create_connections();
  store.exec(
      "INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,60,1),('T@00:10:00','R','S',NULL,'a','b',600,660,1),"
      "('T@00:20:00','R','S',NULL,'a','b',1200,1260,1),('U','R','OTHER',NULL,'a','b',5,6,2)");
}

TEST(StoreTables, EachTableAsTheStoreHoldsItOrNull) {
  struct Case {
    const char* name;
    std::string sql;  // after the connections
    std::string expected;
    bool alone = false;  // the tables read alone: the store's schema is not as written
  };
  const DatabaseSchema& schema = timetable_store_schema();
  const std::string noTables =
      R"({"filledStopTimes":null,"frequencyRuns":null,"storeInfo":null,"storedTemplates":["T"],)"
      R"("storedTrips":[["T@00:10:00",600,1,0],["T@00:20:00",1200,1,0]]})";
  const Case cases[] = {
      {"no side table", "", noTables},
      // Values of each kind, in tables declared as written, which no writer of that declaration
      // could store.
      {"every table, each kind of value",
       "CREATE TABLE store_info(key PRIMARY KEY, value) WITHOUT ROWID; INSERT INTO store_info VALUES"
       "('store_id', 'a\"b\\c' || char(10, 1)), ('version', 3), ('share', 0.5), ('none', NULL), ('blob', x'0102');"
       "CREATE TABLE filled_stop_times(trip_id, stop_sequence, arrival_filled, departure_filled, PRIMARY KEY(trip_id, "
       "stop_sequence)) WITHOUT ROWID; INSERT INTO filled_stop_times VALUES('U', 2, 1, 0), ('T', 1, 0, 1);"
       "CREATE TABLE frequency_runs(trip_id PRIMARY KEY, template_trip_id) WITHOUT ROWID;"
       "INSERT INTO frequency_runs VALUES('T@00:10:00', 'T');" +
           test::declaring("store_info", test::written(schema, "store_info")) +
           test::declaring("filled_stop_times", test::written(schema, "filled_stop_times")) +
           test::declaring("frequency_runs", test::written(schema, "frequency_runs")),
       R"({"filledStopTimes":{"columns":["trip_id","stop_sequence","arrival_filled","departure_filled"],)"
       R"("rows":[["T",1,0,1],["U",2,1,0]]},"frequencyRuns":{"rows":[["T@00:10:00","T"]]},)"
       R"("storeInfo":[["blob",null],["none",null],["share",0.5],["store_id","a\"b\\c\n\u0001"],["version",3]],)"
       R"("storedTemplates":null,"storedTrips":[["T",0,1,1],["T@00:10:00",600,1,0],["T@00:20:00",1200,1,0],["U",5,2,1]]})"},
      {"filled_stop_times with another column",
       "CREATE TABLE filled_stop_times(trip_id, stop_sequence, arrival_filled, departure_filled, note);"
       "INSERT INTO filled_stop_times VALUES('U', 2, 1, 0, 'x')",
       R"({"filledStopTimes":{"columns":["trip_id","stop_sequence","arrival_filled","departure_filled","note"],)"
       R"("rows":[["U",2,1,0]]},"frequencyRuns":null,"storeInfo":null,"storedTemplates":["T"],)"
       R"("storedTrips":[["T@00:10:00",600,1,0],["T@00:20:00",1200,1,0],["U",5,2,1]]})",
       true},
      {"filled_stop_times without a column: no rows",
       "CREATE TABLE filled_stop_times(trip_id, stop_sequence, arrival_filled); INSERT INTO filled_stop_times VALUES('U', 2, 1)",
       R"({"filledStopTimes":{"columns":["trip_id","stop_sequence","arrival_filled"],"rows":[]},"frequencyRuns":null,)"
       R"("storeInfo":null,"storedTemplates":["T"],"storedTrips":[["T@00:10:00",600,1,0],["T@00:20:00",1200,1,0],["U",5,2,1]]})",
       true},
      {"filled_stop_times without trip_id: no trip has rows of its own",
       "CREATE TABLE filled_stop_times(stop_sequence, arrival_filled, departure_filled)",
       R"({"filledStopTimes":{"columns":["stop_sequence","arrival_filled","departure_filled"],"rows":[]},)"
       R"("frequencyRuns":null,"storeInfo":null,"storedTemplates":["T"],)"
       R"("storedTrips":[["T@00:10:00",600,1,0],["T@00:20:00",1200,1,0]]})",
       true},
      {"frequency_runs of another shape: its error",
       "CREATE TABLE frequency_runs(trip_id, template)",
       R"({"filledStopTimes":null,"frequencyRuns":{"error":"no such column: template_trip_id"},"storeInfo":null,)"
       R"("storedTemplates":null,"storedTrips":[["T@00:10:00",600,1,0],["T@00:20:00",1200,1,0]]})",
       true},
      {"a view of a side table's name is no table", "CREATE VIEW store_info AS SELECT 'store_id' AS key, 'v' AS value", noTables,
       true},
      {"store_info of another shape", "CREATE TABLE store_info(name, value)", "no such column: key", true},
      {"a run whose template is no stored trip, and ids of several '@'",
       "INSERT INTO connections VALUES('V@1@00:00:00','R','X',NULL,'a','b',0,1,1),('V@1','R','X',NULL,'a','b',0,1,1),"
       "('W@00:00:00','R','X',NULL,'a','b',0,1,1)",
       R"({"filledStopTimes":null,"frequencyRuns":null,"storeInfo":null,"storedTemplates":["T","V@1"],)"
       R"("storedTrips":[["T@00:10:00",600,1,0],["T@00:20:00",1200,1,0],["V@1",0,1,0],["V@1@00:00:00",0,1,0],)"
       R"(["W@00:00:00",0,1,0]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    connections(store);
    store.exec(c.sql);
    if (c.alone) {
      EXPECT_EQ(side_tables(store).rfind("Native service timetable: store with ", 0), 0u) << "the read refuses the store";
      const auto read = tables_alone(store, 1 << 26);
      EXPECT_EQ(read.ok() ? read.value() : read.error().message, c.expected);
    } else {
      EXPECT_EQ(side_tables(store), c.expected);
    }
  }
}

// A run's template is the text before the last '@' of its id, cut in one look at the id, however
// many distinct characters follow it: SQLite's rtrim with those characters as its set would take
// their count squared (half a million million comparisons here, for half an hour), in one step
// no budget stops.
TEST(StoreTables, ATemplateIsCutInOneLookAtItsId) {
  TempStore store;
  connections(store);
  store.exec(
      "INSERT INTO connections SELECT 'T@' || group_concat(char(65536 + k), ''), 'R', 'X', NULL, 'a', 'b', 0, 1, 1 FROM "
      "(WITH RECURSIVE r(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM r WHERE k < 999999) SELECT k FROM r)");
  const nlohmann::json read = nlohmann::json::parse(side_tables(store));
  EXPECT_EQ(read["storedTemplates"], nlohmann::json::array({"T"}));
  ASSERT_EQ(read["storedTrips"].size(), 3u);
  EXPECT_EQ(read["storedTrips"][2][0].get<std::string>().size(), 2u + 4 * 1000000);
}

TEST(StoreTables, ReadOnlyWhenAsked) {
  TempStore store;
  connections(store);
  ServiceTimetableInput input;
  input.storePath = store.path();
  input.serviceIds = {"S"};
  auto result = read_service_timetable(input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_FALSE(result->storeTablesJson);
}

// A store whose side tables would write far more than the store holds: a trip id of 12 MiB of
// control bytes, each written as six ("\u0001"), is refused unwritten at the 64 MiB floor; one of
// 4 MiB is read.
TEST(StoreTables, SideTablesPastTheBoundAreRefused) {
  for (const int mebibytes : {12, 4}) {
    SCOPED_TRACE(mebibytes);
    TempStore store;
    store.create_connections();
    store.exec("INSERT INTO connections VALUES(replace(hex(zeroblob(" + std::to_string(mebibytes << 20) +
               ")), '00', char(1)) || '@', 'R', 'X', NULL, 'a', 'b', 0, 1, 1)");
    ServiceTimetableInput input;
    input.storePath = store.path();
    input.serviceIds = {"S"};
    input.storeTables = true;
    auto result = read_service_timetable(input);
    if (mebibytes == 12) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "Native service timetable: the store's side tables hold more than 67108864 bytes");
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_GT(result->storeTablesJson->size(), std::size_t(24) << 20);
    }
  }
}

// The bound is of the whole text: one of exactly `limit` bytes is read, one byte more is refused,
// wherever its bytes lie (the stored trips, read first and written last, count once).
TEST(StoreTables, TheBoundIsOfTheWholeText) {
  TempStore store;
  connections(store);
  // Many stored runs: the stored trips are most of the text.
  store.exec(
      "INSERT INTO connections SELECT 'T@' || k, 'R', 'X', NULL, 'a', 'b', k, k + 1, 1 FROM "
      "(WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 200) SELECT k FROM r)");
  const std::string whole = side_tables(store);
  ASSERT_EQ(whole.front(), '{') << whole;
  ASSERT_GT(nlohmann::json::parse(whole)["storedTrips"].dump().size() * 2, whole.size());
  for (const std::uint64_t limit : {std::uint64_t(whole.size()), std::uint64_t(whole.size() - 1)}) {
    SCOPED_TRACE(limit);
    DatabaseFileName file = database_file_name(store.path());
    ASSERT_FALSE(file.refusal);
    sqlite3* raw = nullptr;
    ASSERT_EQ(open_database_file(file, &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    const auto read = read_store_tables(db.get(), limit);
    if (limit == whole.size()) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(read.value(), whole);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, "the store's side tables hold more than " + std::to_string(limit) + " bytes");
    }
  }
}

// What the stored trips' query reads of connections is bounded by the store's bytes, each row
// counted before the query looks into its trip id or sorts it, where rows may give far more than
// the store holds (rows sharing one run of overflow pages do; views here, which only a read of the
// side tables alone meets): 64 rows of 32 KiB ids that hold '@', which the grouping would sort
// (2 MiB against a bound of the text of 1 MiB, which the text written, one id of 32 KiB, keeps),
// and 400,000 rows of 1 MB ids without one (within SQLite's length limit), whose look for an '@'
// would read 400 GB. Each is refused once past what the store holds twice (every table read once,
// connections twice), in a child of its own within 10 s of CPU time (about 0.1 s; minutes before).
TEST(StoreTables, WhatTheStoredTripsReadIsBoundedByTheStore) {
  struct Case {
    const char* name;
    int rows;
    const char* trip_id;
  };
  const Case cases[] = {
      {"ids to sort", 64, "'T@' || replace(hex(zeroblob(32768)), '00', 'x')"},
      {"ids to look into", 400000, "CAST(zeroblob(1000000) AS TEXT) || k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    store.exec("CREATE VIEW connections AS WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < " +
               std::to_string(c.rows) + ") SELECT " + c.trip_id +
               " AS trip_id, 'R' AS route_id, 'X' AS service_id, NULL AS direction_id, 'a' AS from_stop_id, 'b' AS "
               "to_stop_id, k AS departure, k + 1 AS arrival, k AS stop_sequence FROM r");
    // In the child the read runs in, which the limit of CPU time ends (SIGXCPU).
    const auto read_within_cpu_time = [&] {
      const rlimit cpu{10, 15};
      setrlimit(RLIMIT_CPU, &cpu);
      const auto read = tables_alone(store, 1 << 20);
      return !read.ok() && read.error().message == "database disk image is malformed" ? 0 : 1;
    };
    // A child of its own, started afresh: one forked from a process whose earlier tests started
    // the worker pools' threads may inherit their locks held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(read_within_cpu_time()), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kesu::timetable
