// The work a query of a host-given SQLite database may take. A hostile file can make a query run
// without end (a view over an endless recursive query, a cross join of large tables), while
// reading a finite table costs a few virtual-machine steps per byte of the file. A budget lets
// the statements of one connection take this many steps per byte of the database, plus a floor,
// and as many more as its reader allows for what it takes in (rows it keeps); beyond that SQLite
// interrupts the statement, which fails with "interrupted".
#pragma once

#include <cstdint>

struct sqlite3;
struct sqlite3_context;
struct sqlite3_stmt;
struct sqlite3_value;

namespace kesu {

// The bytes the open database's main file holds: those its reader's connection reads of the file
// held (common/database_path.h), every one held.
std::uint64_t database_file_bytes(sqlite3* db);

class QueryStepBudget {
 public:
  static constexpr std::uint64_t kFloorSteps = std::uint64_t(1) << 24;
  static constexpr std::uint64_t kStepsPerByte = 64;

  // Installs the budget on `db` (its progress handler) for as long as this object lives.
  explicit QueryStepBudget(sqlite3* db);
  // A budget of `steps` alone, counted one at a time, for a statement of a few steps (the reading
  // of a schema) whose budget is far under the floor.
  QueryStepBudget(sqlite3* db, std::uint64_t steps);
  ~QueryStepBudget();
  QueryStepBudget(const QueryStepBudget&) = delete;
  QueryStepBudget& operator=(const QueryStepBudget&) = delete;

  // Lets the statements take `steps` more.
  void allow(std::uint64_t steps) { remaining_ += steps; }
  // Whether a statement was interrupted for the budget.
  bool spent() const { return spent_; }

 private:
  QueryStepBudget(sqlite3* db, std::uint64_t steps, int steps_per_call);
  static int count_down(void* budget);

  sqlite3* db_;
  std::uint64_t remaining_;
  int steps_per_call_;
  bool spent_ = false;
};

// The bytes of values a read of a host-given SQLite database may take. A sound database keeps each
// value of its tables once in its file, so that they hold fewer bytes together than the file (a
// timetable store's about half of them, a shape database's a sixth at most); a damaged or hostile
// one may have many rows hand their values on to one run of overflow pages, which SQLite reads as
// each row's own (only an integrity check tells), so that a file of a few MB gives values of
// gigabytes, each read costing its bytes. A reader counts the text and blob values of each row it
// reads, before it works on them, against the database's bytes (database_file_bytes) as many
// times as it reads a row of a table, and stops past them in SQLite's words for a damaged
// database: "database disk image is malformed". A value's bytes are counted as SQLite holds them,
// read: where a row's value lies past a large one, SQLite walks that one's pages to reach it,
// which costs no more than reading it, so a reader counts every value up to the last it reads.
class ValueByteBudget {
 public:
  // For a database read `reads` times over.
  ValueByteBudget(sqlite3* db, std::uint64_t reads);

  // Counts `value` (a text or blob; another holds a few bytes); false once the values counted hold
  // more than the budget.
  bool take(sqlite3_value* value);
  // Counts column `column` of the statement's current row.
  bool take(sqlite3_stmt* statement, int column);
  bool spent() const { return bytes_ > limit_; }

  static const char* refusal();

  // The SQL function `name` on `db`, of any arguments, which counts them and gives 1, or fails
  // with the refusal once past; none where `budget` is null. SQLite's result code.
  static int install(sqlite3* db, const char* name, ValueByteBudget* budget);

 private:
  static void count(sqlite3_context* context, int count, sqlite3_value** values);

  std::uint64_t limit_;
  std::uint64_t bytes_ = 0;
};

}  // namespace kesu
