// The work a query of a host-given SQLite database may take. A hostile file can make a query run
// without end (a view over an endless recursive query, a cross join of large tables), while
// reading a finite table costs a few virtual-machine steps per byte of the file. A budget lets
// the statements of one connection take this many steps per byte of the database, plus a floor,
// and as many more as its reader allows for what it takes in (rows it keeps); beyond that SQLite
// interrupts the statement, which fails with "interrupted".
#pragma once

#include <cstdint>

struct sqlite3;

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
  ~QueryStepBudget();
  QueryStepBudget(const QueryStepBudget&) = delete;
  QueryStepBudget& operator=(const QueryStepBudget&) = delete;

  // Lets the statements take `steps` more.
  void allow(std::uint64_t steps) { remaining_ += steps; }

 private:
  static int count_down(void* budget);

  sqlite3* db_;
  std::uint64_t remaining_;
};

}  // namespace kesu
