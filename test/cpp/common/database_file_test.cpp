// A database is read through the descriptor its reader opened, with pread: what is done to its
// name or to its bytes once it is open decides what a query of it answers, never whether the
// process lives.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/database_path.h"
#include "preparation/store_fixture.h"

namespace kesu {
namespace {

namespace fs = std::filesystem;
using test::TempStore;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// The store at `path` opened as the readers open it.
Database open_store(const std::string& path) {
  DatabaseFileName file = database_file_name(path);
  EXPECT_FALSE(file.refusal) << *file.refusal;
  sqlite3* raw = nullptr;
  const int opened = open_database_file(file, &raw);
  EXPECT_EQ(opened, SQLITE_OK);
  return Database(raw);
}

// The first column of the one row `sql` gives, as text, or SQLite's words for its failure.
std::string answer(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  const int stepped = sqlite3_step(statement);
  std::string out = stepped == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                                          : std::string(sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return out;
}

// A store of many pages: a table of 2000 rows of 100 bytes beside its schema on page 1.
void fill(TempStore& store, const char* text) {
  store.exec(std::string("CREATE TABLE t(x); WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 2000) "
                         "INSERT INTO t SELECT printf('%s%096d', '") + text + "', k) FROM r;");
}

constexpr const char* kCount = "SELECT count(*) || ' ' || substr(min(x), 1, 1) FROM t";

TEST(DatabaseFile, AQueryReadsTheFileOpenedOrSaysWhyNotWhateverIsDoneToItsNameOrBytes) {
  const std::string malformed = "database disk image is malformed";
  struct Case {
    const char* name;
    std::function<void(const TempStore& store, const TempStore& other)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"another store renamed over its name", [](const TempStore& store, const TempStore& other) {
         fs::rename(other.path(), store.path());
       }, "2000 a"},
      {"cut to nothing in place", [](const TempStore& store, const TempStore&) { fs::resize_file(store.path(), 0); },
       malformed},
      {"cut to its first pages in place", [](const TempStore& store, const TempStore&) {
         fs::resize_file(store.path(), 8192);
       }, malformed},
      {"another file's bytes written over it in place", [](const TempStore& store, const TempStore&) {
         std::ofstream(store.path(), std::ios::binary | std::ios::trunc) << std::string(300000, 'x');
       }, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore store, other;
    fill(store, "a");
    fill(other, "b");
    const Database db = open_store(store.path());
    ASSERT_TRUE(db);
    // The schema on page 1 is read, and kept, before the change.
    EXPECT_EQ(answer(db.get(), "SELECT count(*) FROM sqlite_master"), "1");
    c.change(store, other);
    EXPECT_EQ(answer(db.get(), kCount), c.expected);
  }
}

// The connection looks no name up: not the database's again (a FIFO renamed in at it holds no
// reader), not a journal or log put beside it since, and not one a statement names.
TEST(DatabaseFile, TheConnectionOpensNoName) {
  TempStore store, other;
  fill(store, "a");
  fill(other, "b");
  const Database db = open_store(store.path());
  ASSERT_TRUE(db);
  fs::rename(store.path(), store.path() + ".old");
  ASSERT_EQ(::mkfifo(store.path().c_str(), 0600), 0);
  std::ofstream(store.path() + "-journal") << std::string(4096, 'x');
  EXPECT_EQ(answer(db.get(), kCount), "2000 a");
  const std::string attach = "ATTACH '" + other.path() + "' AS other";
  EXPECT_EQ(sqlite3_exec(db.get(), attach.c_str(), nullptr, nullptr, nullptr), SQLITE_CANTOPEN);
  EXPECT_EQ(std::string(sqlite3_errmsg(db.get())), "unable to open database: " + other.path());
}

// What a connection may make is bounded by its file: no value longer than the larger of the file
// and 1 MiB (a store of a few pages makes no text of 900 MB), and no statement of its schema longer
// than 64 KiB, whose parse SQLite would keep (the writers' are under 1 KiB).
TEST(DatabaseFile, WhatAConnectionMakesIsBoundedByItsFile) {
  TempStore small, large;
  fill(small, "a");
  fill(large, "b");
  large.exec("CREATE TABLE padding(x); INSERT INTO padding VALUES(zeroblob(3000000))");
  const std::string tooBig = "string or blob too big";
  const Database held = open_store(small.path());
  ASSERT_TRUE(held);
  EXPECT_EQ(answer(held.get(), "SELECT length(hex(zeroblob(500000)))"), "1000000");
  EXPECT_EQ(answer(held.get(), "SELECT length(hex(zeroblob(600000)))"), tooBig);
  EXPECT_EQ(answer(held.get(), "SELECT length(zeroblob(900000000))"), tooBig);
  const Database larger = open_store(large.path());
  ASSERT_TRUE(larger);
  EXPECT_EQ(answer(larger.get(), "SELECT length(x) FROM padding"), "3000000");

  TempStore listed;
  std::string terms;
  for (int k = 0; k < 40000; ++k) terms += ",1";
  listed.exec("CREATE VIEW v AS SELECT 1 IN (1" + terms + ") AS x");
  const Database parsed = open_store(listed.path());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(answer(parsed.get(), "SELECT count(*) FROM sqlite_master"), "malformed database schema (v) - " + tooBig);
}

}  // namespace
}  // namespace kesu
