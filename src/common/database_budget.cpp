#include "common/database_budget.h"

#include <sqlite3.h>

namespace kesu {
namespace {

// SQLite calls the handler once per this many virtual-machine steps.
constexpr int kStepsPerProgressCall = 4096;

std::uint64_t file_bytes(sqlite3* db, int operation) {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = 0;
  if (sqlite3_file_control(db, "main", operation, &file) != SQLITE_OK || file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
    return 0;
  }
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

}  // namespace

// The readers read their databases alone, no journal or log beside them (common/database_path.h),
// so the main file is all a query reads: the bytes of the file held that its connection was told
// to read (common/database_vfs.h), every one held (a file with a hole among them, which costs its
// writer nothing, is not read so).
std::uint64_t database_file_bytes(sqlite3* db) { return file_bytes(db, SQLITE_FCNTL_FILE_POINTER); }

QueryStepBudget::QueryStepBudget(sqlite3* db)
    : QueryStepBudget(db, kFloorSteps + kStepsPerByte * database_file_bytes(db), kStepsPerProgressCall) {}

QueryStepBudget::QueryStepBudget(sqlite3* db, std::uint64_t steps) : QueryStepBudget(db, steps, 1) {}

QueryStepBudget::QueryStepBudget(sqlite3* db, std::uint64_t steps, int steps_per_call)
    : db_(db), remaining_(steps), steps_per_call_(steps_per_call) {
  sqlite3_progress_handler(db_, steps_per_call_, count_down, this);
}

QueryStepBudget::~QueryStepBudget() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

int QueryStepBudget::count_down(void* budget) {
  auto& self = *static_cast<QueryStepBudget*>(budget);
  const auto steps = static_cast<std::uint64_t>(self.steps_per_call_);
  if (self.remaining_ < steps) {
    self.spent_ = true;
    return 1;  // interrupts the statement
  }
  self.remaining_ -= steps;
  return 0;
}

ValueByteBudget::ValueByteBudget(sqlite3* db, std::uint64_t reads) : limit_(reads * database_file_bytes(db)) {}

bool ValueByteBudget::take(sqlite3_value* value) {
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) bytes_ += static_cast<std::uint64_t>(sqlite3_value_bytes(value));
  return !spent();
}

bool ValueByteBudget::take(sqlite3_stmt* statement, int column) {
  const int type = sqlite3_column_type(statement, column);
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) bytes_ += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, column));
  return !spent();
}

const char* ValueByteBudget::refusal() { return sqlite3_errstr(SQLITE_CORRUPT); }

int ValueByteBudget::install(sqlite3* db, const char* name, ValueByteBudget* budget) {
  if (budget == nullptr) return sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  return sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, budget, count, nullptr, nullptr, nullptr);
}

void ValueByteBudget::count(sqlite3_context* context, int count, sqlite3_value** values) {
  auto& budget = *static_cast<ValueByteBudget*>(sqlite3_user_data(context));
  for (int i = 0; i < count; ++i) budget.take(values[i]);
  if (budget.spent()) {
    sqlite3_result_error(context, refusal(), -1);
    return;
  }
  sqlite3_result_int(context, 1);
}

}  // namespace kesu
