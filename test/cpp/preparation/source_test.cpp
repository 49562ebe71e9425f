// Reading service timetables from SQLite stores built in the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <tuple>

#include "store_fixture.h"
#include "timetable/preparation/source.h"

namespace kesu::timetable {
namespace {

using test::TempStore;
using U32 = std::vector<std::uint32_t>;
using U8 = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

ServiceTimetableInput input_for(const TempStore& store, Strings serviceIds, Strings stopIds = {}) {
  ServiceTimetableInput input;
  input.storePath = store.path();
  input.serviceIds = std::move(serviceIds);
  input.stopIds = std::move(stopIds);
  return input;
}

ServiceTimetableResult read_ok(const ServiceTimetableInput& input) {
  auto result = read_service_timetable(input);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : ServiceTimetableResult{};
}

std::string read_error(const ServiceTimetableInput& input) {
  auto result = read_service_timetable(input);
  if (result.ok()) return "(no error)";
  EXPECT_EQ(result.error().status, Status::GenericFailure);
  return result.error().message;
}

TEST(ServiceTimetable, ReadsTripsRunsAndStops) {
  TempStore store;
  store.create_connections();
  store.exec(
      "INSERT INTO connections VALUES"
      "('T1','R','S','0','a','b',100,160,1),('T1','R','S','0','b','c',170,200,2),"
      "('T2','R','S',NULL,'c','x',50,80,1),"
      "('T3','R','OTHER','1','a','b',0,1,1)");
  auto r = read_ok(input_for(store, {"S"}, {"c", "zz"}));
  EXPECT_EQ(r.stopIds, (Strings{"c", "zz", "a", "b", "x"}));
  EXPECT_EQ(r.stopCount, 5u);
  EXPECT_EQ(r.departureSeconds, (U32{100, 170, 50}));
  EXPECT_EQ(r.arrivalSeconds, (U32{160, 200, 80}));
  EXPECT_EQ(r.fromStop, (U32{2, 3, 0}));
  EXPECT_EQ(r.toStop, (U32{3, 0, 4}));
  EXPECT_EQ(r.sequence, (U32{1, 2, 1}));
  EXPECT_EQ(r.segmentTrip, (U32{0, 0, 1}));
  EXPECT_EQ(r.segmentRun, (U32{0, 0, 1}));
  EXPECT_EQ(r.continuityBreak, (U8{0, 0, 0}));
  EXPECT_EQ(r.canBoard, (U8{1, 1, 1}));
  EXPECT_EQ(r.canAlight, (U8{1, 1, 1}));
  EXPECT_EQ(r.tripStart, (U32{0, 2, 3}));
  EXPECT_EQ(r.tripIds, (Strings{"T1", "T2"}));
  EXPECT_EQ(r.routeIds, (Strings{"R", "R"}));
  EXPECT_EQ(r.serviceIds, (Strings{"S", "S"}));
  EXPECT_EQ(r.directionIds, (Strings{"0", ""}));
  EXPECT_EQ(r.tripServiceDates, (Strings{"", ""}));
  EXPECT_EQ(r.runCount, 2u);
}

TEST(ServiceTimetable, EmptySelectionAndDuplicateInputStops) {
  TempStore store;
  store.create_connections();
  store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,10,1)");
  auto input = input_for(store, {"S"}, {"a", "b", "a"});
  input.serviceInstances.emplace();  // present and empty: nothing is active
  auto empty = read_ok(input);
  EXPECT_TRUE(empty.departureSeconds.empty());
  EXPECT_EQ(empty.tripStart, (U32{0}));
  EXPECT_EQ(empty.runCount, 0u);
  EXPECT_EQ(empty.stopIds, (Strings{"a", "b", "a"}));
  EXPECT_EQ(empty.stopCount, 3u);

  input.serviceInstances.reset();
  auto one = read_ok(input);
  EXPECT_EQ(one.fromStop, (U32{2}));  // the later position of a duplicate id wins
  EXPECT_EQ(one.toStop, (U32{1}));
  EXPECT_EQ(one.stopCount, 3u);
}

// Two rows of one trip; the second row's from-stop, sequence, route, service and departure
// decide whether it continues the first row's run.
TEST(ServiceTimetable, RunContinuationRules) {
  struct Case {
    const char* name;
    const char* second;  // values of the second row
    std::uint8_t expectedBreak;
  };
  const Case cases[] = {
      {"chained", "('T','R','S',NULL,'b','c',20,30,2)", 0},
      {"unchained step 1", "('T','R','S',NULL,'x','c',20,30,2)", 1},
      {"unchained gap, same vehicle", "('T','R','S',NULL,'x','c',20,30,3)", 0},
      {"unchained gap, at previous arrival", "('T','R','S',NULL,'x','c',10,30,3)", 0},
      {"unchained gap, earlier departure", "('T','R','S',NULL,'x','c',9,30,3)", 1},
      {"unchained gap, other route", "('T','R2','S',NULL,'x','c',20,30,3)", 1},
      {"unchained gap, other service", "('T','R','S2',NULL,'x','c',20,30,3)", 1},
      {"unchained, equal sequence", "('T','R','S',NULL,'x','c',20,30,1.5)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    store.create_connections();
    store.exec(std::string("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,10,1),") + c.second);
    auto r = read_ok(input_for(store, {"S", "S2"}));
    ASSERT_EQ(r.departureSeconds.size(), 2u);
    EXPECT_EQ(r.continuityBreak, (U8{0, c.expectedBreak}));
    EXPECT_EQ(r.segmentRun, (U32{0, c.expectedBreak}));
    EXPECT_EQ(r.runCount, 1u + c.expectedBreak);
    EXPECT_EQ(r.tripStart, (U32{0, 2}));
  }
}

TEST(ServiceTimetable, TripsFollowInstanceOffsetWithStopsRenumbered) {
  TempStore store;
  store.create_connections();
  store.exec(
      "INSERT INTO connections VALUES"
      "('A','R','LATE',NULL,'p','q',100,200,1),('A','R','LATE',NULL,'x','y',300,400,2),"
      "('B','R','EARLY',NULL,'y','k',10,20,5),('B','R','EARLY',NULL,'k','p',30,40,6)");
  auto input = input_for(store, {}, {"k"});
  input.serviceInstances = std::vector<ServiceInstance>{{"LATE", 86400, "d2"}, {"EARLY", 0, "d1"}};
  auto r = read_ok(input);
  EXPECT_EQ(r.tripIds, (Strings{"B", "A"}));
  EXPECT_EQ(r.tripServiceDates, (Strings{"d1", "d2"}));
  EXPECT_EQ(r.serviceIds, (Strings{"EARLY", "LATE"}));
  EXPECT_EQ(r.departureSeconds, (U32{10, 30, 86500, 86700}));
  EXPECT_EQ(r.sequence, (U32{5, 6, 1, 2}));
  // Appended stops are numbered by first appearance in the returned order.
  EXPECT_EQ(r.stopIds, (Strings{"k", "y", "p", "q", "x"}));
  EXPECT_EQ(r.fromStop, (U32{1, 0, 2, 4}));
  EXPECT_EQ(r.toStop, (U32{0, 2, 3, 1}));
  EXPECT_EQ(r.tripStart, (U32{0, 2, 4}));
  EXPECT_EQ(r.segmentTrip, (U32{0, 0, 1, 1}));
  EXPECT_EQ(r.continuityBreak, (U8{0, 0, 0, 1}));
  EXPECT_EQ(r.segmentRun, (U32{0, 0, 1, 2}));
  EXPECT_EQ(r.runCount, 3u);
}

TEST(ServiceTimetable, InstancesDatesAndOffsets) {
  TempStore store;
  store.create_connections();
  store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',100,150,1),('T','R','S',NULL,'b','c',150,160,2)");

  // The same trip under two instances that share a date text but not an offset: two trips,
  // not one trip whose second half travels back in time.
  auto input = input_for(store, {});
  input.serviceInstances = std::vector<ServiceInstance>{{"S", 0, "same"}, {"S", 3600, "same"}};
  auto r = read_ok(input);
  EXPECT_EQ(r.tripStart, (U32{0, 2, 4}));
  EXPECT_EQ(r.tripIds, (Strings{"T", "T"}));
  EXPECT_EQ(r.departureSeconds, (U32{100, 150, 3700, 3750}));
  EXPECT_EQ(r.segmentTrip, (U32{0, 0, 1, 1}));
  EXPECT_EQ(r.segmentRun, (U32{0, 0, 1, 1}));
  EXPECT_EQ(r.continuityBreak, (U8{0, 0, 0, 0}));
  EXPECT_EQ(r.runCount, 2u);

  // Two dates with one offset: the first instance wins.
  input.serviceInstances = std::vector<ServiceInstance>{{"S", 0, "first"}, {"S", 0, "second"}};
  r = read_ok(input);
  EXPECT_EQ(r.tripServiceDates, (Strings{"first"}));

  // Two dates, two offsets: two trips, one per date.
  input.serviceInstances = std::vector<ServiceInstance>{{"S", 86400, "tomorrow"}, {"S", 0, "today"}};
  r = read_ok(input);
  EXPECT_EQ(r.tripServiceDates, (Strings{"today", "tomorrow"}));
  EXPECT_EQ(r.departureSeconds, (U32{100, 150, 86500, 86550}));

  // The departure bound is inclusive and applies after the offset; a negative arrival wraps.
  input.serviceInstances = std::vector<ServiceInstance>{{"S", -150, "d"}};
  input.maximumDepartureSeconds = 0;
  r = read_ok(input);
  EXPECT_EQ(r.departureSeconds, (U32{0}));
  EXPECT_EQ(r.arrivalSeconds, (U32{10}));
  input.serviceInstances = std::vector<ServiceInstance>{{"S", -101, "d"}};
  input.maximumDepartureSeconds = 49;
  r = read_ok(input);
  EXPECT_EQ(r.departureSeconds, (U32{49}));
  input.serviceInstances = std::vector<ServiceInstance>{{"S", -101, "d"}};
  store.exec("UPDATE connections SET arrival=50 WHERE stop_sequence=2");
  input.maximumDepartureSeconds.reset();
  r = read_ok(input);
  EXPECT_EQ(r.departureSeconds, (U32{49}));  // the first row departs at -1 and is left out
  EXPECT_EQ(r.arrivalSeconds, (U32{4294967245u}));
}

TEST(ServiceTimetable, Permissions) {
  TempStore store;
  store.create_connections();
  store.create_permissions();
  store.exec(
      "INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1),('T','R','S',NULL,'b','c',1,2,2),"
      "('T','R','S',NULL,'c','d',2,3,3),('T','R','S',NULL,'d','e',3,4,4),('T','R','S',NULL,'e','f',4,5,5);"
      "INSERT INTO connection_permissions VALUES('T',1,0,1.0),('T',2,2,NULL),('T',3,0.5,1),('T',4,NULL,0)");
  auto input = input_for(store, {"S"});
  input.hasConnectionPermissions = true;
  auto r = read_ok(input);
  EXPECT_EQ(r.canBoard, (U8{0, 0, 0, 1, 1}));
  EXPECT_EQ(r.canAlight, (U8{1, 1, 1, 0, 1}));

  // Without the flag the table is not consulted.
  input.hasConnectionPermissions = false;
  r = read_ok(input);
  EXPECT_EQ(r.canBoard, (U8{1, 1, 1, 1, 1}));
}

TEST(ServiceTimetable, SliceGuard) {
  TempStore store;
  store.create_connections();
  store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1),('T','R','S',NULL,'b','c',1,2,2)");
  auto input = input_for(store, {"S"});
  for (std::uint32_t count : {1u, 3u, 0u}) {
    input.segmentCount = count;
    EXPECT_EQ(read_error(input), "Native service timetable: service slice changed while reading") << count;
  }
  input.segmentCount = 2;
  EXPECT_EQ(read_ok(input).departureSeconds.size(), 2u);
}

// A read selects rows of at most the larger of 64 MiB and four bytes per byte of the store, each
// row counted as its texts and numbers and 64 bytes more: one connection of a 1 MiB trip id
// (1,048,676 bytes a row) is selected 63 times, not 64, unless the store is larger. Rows the
// departure bound leaves out do not count.
TEST(ServiceTimetable, WhatOneReadSelectsIsBounded) {
  TempStore store;
  store.create_connections();
  store.exec("INSERT INTO connections VALUES(hex(zeroblob(524288)),'R','S',NULL,'a','b',100,160,1)");
  auto input = input_for(store, {});
  const auto instances = [&](std::int32_t first, std::int32_t count) {
    input.serviceInstances.emplace();
    for (std::int32_t i = 0; i < count; ++i) input.serviceInstances->push_back({"S", (first + i) * 60, ""});
  };
  instances(0, 63);
  EXPECT_EQ(read_ok(input).tripIds.size(), 63u);
  instances(0, 64);
  EXPECT_EQ(read_error(input),
            "Native service timetable: the service instances select more than 67108864 bytes of connections");
  instances(-138, 200);  // 137 of them put the departure before 0
  EXPECT_EQ(read_ok(input).tripIds.size(), 63u);
  instances(0, 64);
  input.maximumDepartureSeconds = 100 + 62 * 60;
  EXPECT_EQ(read_ok(input).tripIds.size(), 63u);

  // A store of 20 MiB selects up to 80 MiB.
  input.maximumDepartureSeconds.reset();
  store.create("store_info");
  store.exec("INSERT INTO store_info VALUES('padding', zeroblob(20971520))");
  EXPECT_EQ(read_ok(input).tripIds.size(), 64u);
}

// A store is read only where its schema is what gtfs-to-store writes: its tables and their index,
// each declared as it declares them. A view of a table's name (here one that makes each trip id
// 4 KiB longer, as one of 900 MB would from a file of a few pages), a trigger, a table of other
// columns, an index of another name or column, a generated column or any other object is
// refused before anything is read of the store, the most telling first.
TEST(ServiceTimetable, AStoreIsReadOnlyAsItsWriterDeclaresIt) {
  const std::string prefix = "Native service timetable: store with ";
  const std::string connections =
      "connections(trip_id TEXT NOT NULL, route_id TEXT NOT NULL, service_id TEXT NOT NULL, direction_id TEXT, "
      "from_stop_id TEXT NOT NULL, to_stop_id TEXT NOT NULL, departure INTEGER NOT NULL, arrival INTEGER NOT NULL, "
      "stop_sequence INTEGER NOT NULL";
  const std::string declared = " declared otherwise than in a timetable store, which is not read: a timetable store declares it ";
  const std::string otherConnections = prefix + "table connections" + declared + "CREATE TABLE " + connections + ")";
  struct Case {
    const char* name;
    std::string sql;  // run on a store of a connection, its index, and store_info
    std::string expected;
  };
  const Case cases[] = {
      {"as written", "", "(no error)"},
      {"as written in other spaces and cases",
       "DROP TABLE connections; create   table CONNECTIONS (\n\ttrip_id text not null ,route_id TEXT NOT NULL, service_id TEXT "
       "NOT NULL, direction_id TEXT, from_stop_id TEXT NOT NULL, to_stop_id TEXT NOT NULL, departure INTEGER NOT NULL, "
       "arrival INTEGER NOT NULL, stop_sequence INTEGER NOT NULL )\n;"
       "INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1)",
       "(no error)"},
      {"a view of the table's name",
       "ALTER TABLE connections RENAME TO c0; CREATE VIEW connections AS SELECT CAST(zeroblob(4096) AS TEXT) || trip_id "
       "AS trip_id, route_id, service_id, direction_id, from_stop_id, to_stop_id, departure, arrival, stop_sequence FROM c0",
       prefix + "view connections, which is not read: a timetable store holds no view"},
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON store_info BEGIN SELECT 1; END",
       prefix + "trigger t, which is not read: a timetable store holds no trigger"},
      {"an extra column", "DROP TABLE connections; CREATE TABLE " + connections + ", note TEXT)", otherConnections},
      {"a missing column",
       "DROP TABLE connections; CREATE TABLE connections(trip_id TEXT NOT NULL, route_id TEXT NOT NULL, service_id TEXT "
       "NOT NULL, from_stop_id TEXT NOT NULL, to_stop_id TEXT NOT NULL, departure INTEGER NOT NULL, arrival INTEGER NOT "
       "NULL, stop_sequence INTEGER NOT NULL)",
       otherConnections},
      {"columns of other types",
       "DROP TABLE connections; CREATE TABLE connections(trip_id TEXT, route_id TEXT, service_id TEXT, direction_id TEXT, "
       "from_stop_id TEXT, to_stop_id TEXT, departure, arrival, stop_sequence)",
       otherConnections},
      {"a generated column",
       "DROP TABLE connections; CREATE TABLE " + connections.substr(0, connections.find("trip_id")) +
           "trip_id TEXT GENERATED ALWAYS AS (CAST(zeroblob(4096) AS TEXT))" +
           connections.substr(connections.find(", route_id")) + ")",
       otherConnections},
      {"a renamed index", "DROP INDEX connections_service; CREATE INDEX connections_by_service ON connections(service_id)",
       prefix + "index connections_by_service, which is not read: a timetable store holds no index of that name"},
      {"the index of another column",
       "DROP INDEX connections_service; CREATE INDEX connections_service ON connections(trip_id)",
       prefix + "index connections_service" + declared + "CREATE INDEX connections_service ON connections(service_id)"},
      {"permissions without their key",
       "CREATE TABLE connection_permissions(trip_id TEXT NOT NULL, stop_sequence INTEGER NOT NULL, can_board INTEGER, "
       "can_alight INTEGER)",
       prefix + "table connection_permissions" + declared +
           "CREATE TABLE connection_permissions(trip_id TEXT NOT NULL, stop_sequence INTEGER NOT NULL, can_board INTEGER, "
           "can_alight INTEGER, PRIMARY KEY(trip_id, stop_sequence)) WITHOUT ROWID"},
      {"another table", "CREATE TABLE other(x)", prefix + "table other, which is not read: a timetable store holds no table of that name"},
      {"what SQLite made of an analysis", "ANALYZE",
       prefix + "table sqlite_stat1, which is not read: a timetable store holds no table of that name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    for (const char* name : {"connections", "connections_service", "store_info"}) store.create(name);
    store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1)");
    if (!c.sql.empty()) store.exec(c.sql);
    EXPECT_EQ(read_error(input_for(store, {"S"})), c.expected);
  }
}

TEST(ServiceTimetable, StoreAndValueFailures) {
  const std::string prefix = "Native service timetable: ";
  struct Case {
    const char* name;
    const char* sql;  // rows of connections
    std::string expected;
  };
  const Case cases[] = {
      {"NULL arrival", "INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,NULL,1)",
       "Invalid column type Null at index: 1, name: c.arrival+a.offset_seconds"},
      {"text sequence", "INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,'x')",
       "Invalid column type Text at index: 8, name: stop_sequence"},
      {"NULL trip id", "INSERT INTO connections VALUES(NULL,'R','S',NULL,'a','b',0,1,1)", "Invalid type"},
      {"blob direction", "INSERT INTO connections VALUES('T','R','S',x'31','a','b',0,1,1)", "Invalid type"},
      {"blob stop", "INSERT INTO connections VALUES('T','R','S',NULL,x'61','b',0,1,1)", "Invalid type"},
      {"bad UTF-8", "INSERT INTO connections VALUES('T','R','S',NULL,'a',CAST(x'61ff' AS TEXT),0,1,1)",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut UTF-8", "INSERT INTO connections VALUES('T','R','S',NULL,'a',CAST(x'61e282' AS TEXT),0,1,1)",
       "incomplete utf-8 byte sequence from index 1"},
      {"NULL departure is skipped", "INSERT INTO connections VALUES('T','R','S',NULL,'a','b',NULL,1,1)", "(no error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows no store declared as gtfs-to-store writes could take, which only a hostile writer's
    // bytes hold.
    TempStore store;
    store.exec(
        "CREATE TABLE connections(trip_id, route_id, service_id, direction_id, from_stop_id, to_stop_id, departure, "
        "arrival, stop_sequence)");
    store.exec(c.sql);
    store.exec(test::declaring("connections", test::written(timetable_store_schema(), "connections")));
    const std::string expected = c.expected == "(no error)" ? c.expected : prefix + c.expected;
    EXPECT_EQ(read_error(input_for(store, {"S"})), expected);
  }

  TempStore store;
  auto input = input_for(store, {"S"});
  EXPECT_EQ(read_error(input), prefix + "unable to open database file");
  store.create("store_info");
  EXPECT_EQ(read_error(input), prefix + "no such table: connections");
  store.create_connections();
  input.hasConnectionPermissions = true;
  EXPECT_EQ(read_error(input), prefix + "no such table: connection_permissions");

  input.storePath = store.path() + std::string(1, '\0') + "x";
  EXPECT_EQ(read_error(input).rfind(prefix, 0), 0u);

  const std::string junk = (store.dir() / "junk.db").string();
  FILE* f = std::fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a database, just text long enough to be read as a header ........", f);
  std::fclose(f);
  input.storePath = junk;
  EXPECT_EQ(read_error(input), prefix + "file is not a database");
}

// A store in write-ahead mode, or of a version no rollback journal writes, is refused before
// SQLite opens it: a read-only open of one would write the log's index, and the log, beside it.
TEST(ServiceTimetable, AStoreNotInRollbackModeIsRefusedBeforeItIsOpened) {
  const std::string prefix = "Native service timetable: ";
  const std::string writeAhead =
      prefix + "database in write-ahead mode, which is not opened: a reader would write its log and index beside it";
  struct Case {
    const char* name;
    const char* pragma;  // run in a session that then closes, or none
    char versions;       // written as bytes 18 and 19 of the header, or 0 for none
    std::string expected;
  };
  const Case cases[] = {
      {"a session in write-ahead mode", "PRAGMA journal_mode=WAL", 0, writeAhead},
      {"the header's bytes", nullptr, 2, writeAhead},
      {"another version", nullptr, 3,
       prefix + "database of file format versions 3 and 3 (a rollback journal's are 1 and 1), which is not opened"},
      {"a rollback journal", "PRAGMA journal_mode=TRUNCATE", 0, "(no error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store;
    store.create_connections();
    store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1)");
    if (c.pragma != nullptr) store.exec(c.pragma);
    if (c.versions != 0) {
      FILE* f = std::fopen(store.path().c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fseek(f, 18, SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(std::string(2, c.versions).data(), 1, 2, f), 2u);
      std::fclose(f);
    }
    EXPECT_EQ(read_error(input_for(store, {"S"})), c.expected);
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(store.dir())) files.insert(entry.path().filename());
    EXPECT_EQ(files, std::set<std::string>{"store.db"});
  }
}

// A store with a journal, a write-ahead log or its index beside it is refused naming that file,
// and nothing is written beside it: SQLite would roll the store back with the journal, or read it
// through the log, whoever wrote them, and a reader of a log writes its index.
TEST(ServiceTimetable, AStoreWithAFileBesideItIsRefusedNamingIt) {
  const std::string prefix = "Native service timetable: database with ";
  const struct {
    const char* suffix;
    const char* what;
  } sides[] = {
      {"-journal", "a journal SQLite would roll it back with"},
      {"-wal", "a write-ahead log SQLite would read it through"},
      {"-shm", "the index of a write-ahead log SQLite would read it through"},
  };
  for (const auto& side : sides) {
    SCOPED_TRACE(side.suffix);
    TempStore store;
    store.create_connections();
    store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1)");
    FILE* f = std::fopen((store.path() + side.suffix).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(std::string(4096, 'x').c_str(), f);
    std::fclose(f);
    EXPECT_EQ(read_error(input_for(store, {"S"})),
              prefix + store.path() + side.suffix + " beside it, which is not opened: " + side.what);
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(store.dir())) files.insert(entry.path().filename());
    EXPECT_EQ(files, (std::set<std::string>{"store.db", std::string("store.db") + side.suffix}));
  }
}

// A path of any bytes names its file: '?', '#', '%', spaces and a leading "//" are no part of a URI.
TEST(ServiceTimetable, APathOfAnyBytesNamesItsFile) {
  TempStore store;
  store.create_connections();
  store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1)");
  const std::filesystem::path odd = store.dir() / "a b?mode=rw&immutable=0#x%41%";
  std::filesystem::rename(store.path(), odd);
  for (const std::string& path : {odd.string(), "/" + odd.string()}) {
    SCOPED_TRACE(path);
    ServiceTimetableInput input;
    input.storePath = path;
    input.serviceIds = {"S"};
    auto result = read_service_timetable(input);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->departureSeconds.size(), 1u);
  }
}

// A relative path that starts with "file:" names a file; it is never read as a URI.
TEST(ServiceTimetable, FilePrefixIsAPlainName) {
  TempStore store;
  store.create_connections();
  store.exec("INSERT INTO connections VALUES('T','R','S',NULL,'a','b',0,1,1)");
  std::filesystem::rename(store.path(), store.dir() / "file:store.db");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(store.dir());
  ServiceTimetableInput input;
  input.storePath = "file:store.db";
  input.serviceIds = {"S"};
  auto result = read_service_timetable(input);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->departureSeconds.size(), 1u);
}

// Random stores: every segment is a store row of an active instance, shifted by its offset,
// and the columns satisfy the ordering, trip, run and stop-numbering invariants.
TEST(ServiceTimetable, RandomStoresKeepInvariants) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempStore store;
    store.create_connections();
    const auto hops = test::random_hops(rng, 6, 3, 1, 8, 5, 500);
    store.exec(test::connection_rows(hops));
    auto input = input_for(store, {}, {"s3", "s0"});
    input.serviceInstances.emplace();
    std::multiset<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string, std::string, std::string>> expected;
    for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) {
      const std::string service = "S" + std::to_string(rng() % 3);
      const int offset = int(rng() % 3) * 1000 - 500;
      const std::string date = "d" + std::to_string(rng() % 2);
      bool duplicate = false;
      for (const auto& existing : *input.serviceInstances) {
        duplicate |= existing.serviceId == service && existing.offsetSeconds == offset;
      }
      input.serviceInstances->push_back({service, offset, date});
      if (duplicate) continue;
      for (const auto& h : hops) {
        if (h.service != service || h.departure + offset < 0) continue;
        expected.insert({std::uint32_t(h.departure + offset), std::uint32_t(std::int64_t(h.arrival) + offset),
                         std::uint32_t(h.sequence), "s" + std::to_string(h.from), "s" + std::to_string(h.to), date});
      }
    }
    auto r = read_ok(input);
    const std::size_t segments = r.departureSeconds.size();
    const std::size_t tripCount = r.tripIds.size();
    ASSERT_EQ(r.tripStart.size(), tripCount + 1);
    ASSERT_EQ(r.tripStart.back(), segments);
    ASSERT_EQ(r.stopCount, r.stopIds.size());

    std::multiset<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string, std::string, std::string>> actual;
    std::vector<bool> stopSeen(r.stopCount, false);
    std::uint32_t nextNew = 2, runs = 0;
    for (std::size_t t = 0; t < tripCount; ++t) {
      ASSERT_LE(r.tripStart[t], r.tripStart[t + 1]);
      ASSERT_LT(r.tripStart[t], r.tripStart[t + 1]) << "no empty trips come from a read";
      for (std::uint32_t i = r.tripStart[t]; i < r.tripStart[t + 1]; ++i) {
        EXPECT_EQ(r.segmentTrip[i], t);
        const bool opens = i == r.tripStart[t] || r.continuityBreak[i];
        if (i == r.tripStart[t]) {
          EXPECT_EQ(r.continuityBreak[i], 0);
        }
        if (opens) ++runs;
        EXPECT_EQ(r.segmentRun[i], runs - 1);
        if (i > r.tripStart[t]) {
          EXPECT_GT(r.sequence[i], r.sequence[i - 1]);
        }
        for (std::uint32_t stop : {r.fromStop[i], r.toStop[i]}) {
          ASSERT_LT(stop, r.stopCount);
          if (stop >= 2 && !stopSeen[stop]) {
            EXPECT_EQ(stop, nextNew++) << "stops numbered by first appearance";
          }
          stopSeen[stop] = true;
        }
        actual.insert({r.departureSeconds[i], r.arrivalSeconds[i], r.sequence[i], r.stopIds[r.fromStop[i]],
                       r.stopIds[r.toStop[i]], r.tripServiceDates[t]});
      }
    }
    EXPECT_EQ(runs, r.runCount);
    EXPECT_EQ(nextNew, r.stopCount);
    EXPECT_EQ(actual, expected);
  }
}

}  // namespace
}  // namespace kesu::timetable
