// The side tables written as JSON row by row as SQLite steps them, each value measured before it
// is written, so that the text never grows past its bound by more than a number.
#include "timetable/preparation/store_tables.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace kesu::timetable {
namespace {

constexpr const char* kTableExists = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr const char* kFilledColumns = "SELECT name FROM pragma_table_info('filled_stop_times')";
// How many of the four columns the table has; whether it has trip_id.
constexpr const char* kFilledColumnCount =
    "SELECT count(*) FROM pragma_table_info('filled_stop_times') WHERE name IN "
    "('trip_id','stop_sequence','arrival_filled','departure_filled')";
constexpr const char* kFilledTripColumn = "SELECT count(*) FROM pragma_table_info('filled_stop_times') WHERE name = 'trip_id'";
constexpr const char* kFilledRows = "SELECT trip_id, stop_sequence, arrival_filled, departure_filled FROM filled_stop_times";
constexpr const char* kRuns = "SELECT trip_id, template_trip_id FROM frequency_runs";
constexpr const char* kStoreInfo = "SELECT key, value FROM store_info";
// The trips a run of a frequency trip may be (an id holding '@') or that filled stop times name.
// A trip has rows of its own where filled_stop_times has a trip_id column that names it.
std::string stored_trips_query(bool trip_column) {
  return std::string("SELECT trip_id, MIN(departure), MAX(stop_sequence), ") +
         (trip_column ? "trip_id IN (SELECT trip_id FROM filled_stop_times)" : "0") +
         " AS own FROM connections WHERE instr(trip_id, '@') > 0 OR own GROUP BY trip_id";
}
// The stored trip ids that are the text before the last '@' of a stored trip id: rtrim takes off
// the characters of the id but '@' from its end, which leaves it up to its last '@'.
constexpr const char* kStoredTemplates =
    "SELECT DISTINCT trip_id FROM connections WHERE trip_id IN (SELECT substr(p, 1, length(p) - 1) FROM "
    "(SELECT rtrim(trip_id, replace(trip_id, '@', '')) AS p FROM connections WHERE instr(trip_id, '@') > 0))";

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The bytes json::append_json_string writes for `text`: its bytes, quoted, '"', '\' and the
// control bytes escaped (\b \f \n \r \t, else \u00xx).
std::uint64_t json_string_bytes(std::string_view text) {
  std::uint64_t bytes = 2;
  for (const unsigned char c : text) {
    const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    bytes += short_escape ? 2 : c < 0x20 ? 6 : 1;
  }
  return bytes;
}

// The JSON text being written, and why it stopped: SQLite's words where a statement failed, or
// the refusal of a text past its bound.
class TablesText {
 public:
  TablesText(sqlite3* db, std::uint64_t limit)
      : db_(db),
        limit_(limit),
        refusal_("the store's side tables hold more than " + std::to_string(limit) + " bytes") {}

  std::string& text() { return text_; }
  // Why the text stopped; whether it was refused (else SQLite failed).
  const std::string& failure() const { return failure_; }
  bool refused() const { return refused_; }

  // Writes fixed JSON (a key, a bracket): a few bytes, counted with the next value.
  void literal(std::string_view json) { text_ += json; }

  // Whether the store holds a table `name`.
  bool exists(const char* name, bool& found) {
    Statement statement;
    if (!prepare(kTableExists, statement) || sqlite3_bind_text(statement.get(), 1, name, -1, SQLITE_STATIC) != SQLITE_OK) {
      return sqlite_failed();
    }
    const int stepped = sqlite3_step(statement.get());
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) return sqlite_failed();
    found = stepped == SQLITE_ROW;
    return true;
  }

  // The integer the first row of `sql` begins with.
  bool count(const char* sql, std::int64_t& out) {
    Statement statement;
    if (!prepare(sql, statement) || sqlite3_step(statement.get()) != SQLITE_ROW) return sqlite_failed();
    out = sqlite3_column_int64(statement.get(), 0);
    return true;
  }

  // Writes the rows `sql` selects as a JSON array: of arrays of their values, or of each row's
  // first value where `flat`. Where SQLite fails, what the array had written is taken back.
  bool rows(const char* sql, bool flat) {
    Statement statement;
    if (!prepare(sql, statement)) return sqlite_failed();
    sqlite3_stmt* s = statement.get();
    const int columns = flat ? 1 : sqlite3_column_count(s);
    const std::size_t start = text_.size();
    text_ += '[';
    for (bool first = true;; first = false) {
      const int stepped = sqlite3_step(s);
      if (stepped == SQLITE_DONE) break;
      if (stepped != SQLITE_ROW) {
        text_.resize(start);
        return sqlite_failed();
      }
      if (!first) text_ += ',';
      if (!flat) text_ += '[';
      for (int c = 0; c < columns; ++c) {
        if (c > 0) text_ += ',';
        if (!value(s, c)) return false;
      }
      if (!flat) text_ += ']';
    }
    text_ += ']';
    return within_bound();
  }

  // Writes SQLite's words for the last failure as a JSON string, and forgets it.
  void failure_text() {
    json::append_json_string(text_, failure_);
    failure_.clear();
  }

 private:
  bool prepare(const char* sql, Statement& statement) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
    statement.reset(raw);
    return prepared == SQLITE_OK;
  }

  bool value(sqlite3_stmt* s, int column) {
    switch (sqlite3_column_type(s, column)) {
      case SQLITE_INTEGER:
        json::append_json_integer(text_, static_cast<std::int64_t>(sqlite3_column_int64(s, column)));
        break;
      case SQLITE_FLOAT:
        json::append_json_float(text_, sqlite3_column_double(s, column));
        break;
      case SQLITE_TEXT: {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        const int bytes = sqlite3_column_bytes(s, column);
        if (data == nullptr && bytes != 0) return sqlite_failed();  // SQLite's memory ran out
        const std::string_view text(data == nullptr ? "" : data, static_cast<std::size_t>(bytes));
        // Measured first: a text of control bytes is written six times as long.
        if (text_.size() + json_string_bytes(text) > limit_) return refuse();
        json::append_json_string(text_, text);
        break;
      }
      default:  // NULL, BLOB
        text_ += "null";
    }
    return within_bound();
  }

  bool within_bound() { return text_.size() <= limit_ || refuse(); }
  bool refuse() {
    failure_ = refusal_;
    refused_ = true;
    return false;
  }
  bool sqlite_failed() {
    failure_ = sqlite3_errmsg(db_);
    return false;
  }

  sqlite3* db_;
  std::uint64_t limit_;
  std::string refusal_;
  std::string text_;
  std::string failure_;
  bool refused_ = false;
};

// The object, its keys in ascending byte order.
bool write_tables(TablesText& json) {
  bool filled = false, runs = false, info = false;
  if (!json.exists("filled_stop_times", filled) || !json.exists("frequency_runs", runs) ||
      !json.exists("store_info", info)) {
    return false;
  }
  std::int64_t filled_columns = 0, trip_column = 0;
  if (filled && (!json.count(kFilledColumnCount, filled_columns) || !json.count(kFilledTripColumn, trip_column))) {
    return false;
  }

  json.literal("{\"filledStopTimes\":");
  if (!filled) {
    json.literal("null");
  } else {
    json.literal("{\"columns\":");
    if (!json.rows(kFilledColumns, true)) return false;
    json.literal(",\"rows\":");
    if (filled_columns < 4) {
      json.literal("[]");
    } else if (!json.rows(kFilledRows, false)) {
      return false;
    }
    json.literal("}");
  }

  json.literal(",\"frequencyRuns\":");
  if (!runs) {
    json.literal("null");
  } else {
    // Rows that cannot be read are the JavaScript side's to refuse, in SQLite's words.
    const std::size_t start = json.text().size();
    json.literal("{\"rows\":");
    if (json.rows(kRuns, false)) {
      json.literal("}");
    } else if (json.refused()) {
      return false;
    } else {
      json.text().resize(start);
      json.literal("{\"error\":");
      json.failure_text();
      json.literal("}");
    }
  }

  json.literal(",\"storeInfo\":");
  if (!info) {
    json.literal("null");
  } else if (!json.rows(kStoreInfo, false)) {
    return false;
  }

  json.literal(",\"storedTemplates\":");
  if (runs) {
    json.literal("null");
  } else if (!json.rows(kStoredTemplates, true)) {
    return false;
  }

  json.literal(",\"storedTrips\":");
  if (!json.rows(stored_trips_query(trip_column > 0).c_str(), false)) return false;
  json.literal("}");
  return true;
}

}  // namespace

Result<std::string> read_store_tables(sqlite3* db, std::uint64_t limit) {
  TablesText json(db, limit);
  if (!write_tables(json)) return CallError::generic(json.failure());
  return std::move(json.text());
}

}  // namespace kesu::timetable
