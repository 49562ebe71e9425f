// The side tables written as JSON row by row as SQLite steps them, each value measured before it
// is written, so that the text never grows past its bound by more than a number. Every query
// reads a table in one pass that the step budget can stop between rows; no SQL function does
// work beyond a row's length (the text before a trip id's last '@' is cut here: SQLite's rtrim
// with a set of characters costs the product of two lengths, in one step no budget stops).
#include "timetable/preparation/store_tables.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/database_budget.h"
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
constexpr const char* kTripIds = "SELECT trip_id FROM connections";

// The trips a run of a frequency trip may be (an id holding '@') or that filled stop times name;
// a trip has rows of its own where filled_stop_times has a trip_id column that names it. Each row
// is counted whole before it is looked at (kReadConnection).
std::string stored_trips_query(bool trip_column) {
  return std::string("SELECT trip_id, MIN(departure), MAX(stop_sequence), ") +
         (trip_column ? "trip_id IN (SELECT trip_id FROM filled_stop_times)" : "0") +
         " AS own FROM connections WHERE read_connection(trip_id, route_id, service_id, direction_id, from_stop_id, "
         "to_stop_id, departure, arrival, stop_sequence) AND (instr(trip_id, '@') > 0 OR own) GROUP BY trip_id";
}

// The function that counts each row of connections, its values whole, before the stored trips'
// query looks into its trip id or the grouping sorts it (common/database_budget.h): the rows it
// picks, which it sorts, hold no more than those it counted, which the bound of the text holds
// twice over.
constexpr const char* kReadConnection = "read_connection";

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// A TEXT value of the current row, or none.
std::optional<std::string_view> text_of(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (data == nullptr) return std::nullopt;  // SQLite's memory ran out: its step says so
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// A JSON text being written within a bound of bytes, and why it stopped: SQLite's words where a
// statement failed, or the refusal of a text past its bound.
// Each row read is counted whole first against the bytes the store may give (`read`): a read past
// them is refused as a damaged store's.
class TablesText {
 public:
  TablesText(sqlite3* db, std::uint64_t limit, std::uint64_t room, ValueByteBudget& read)
      : db_(db),
        room_(room),
        read_(read),
        refusal_("the store's side tables hold more than " + std::to_string(limit) + " bytes") {}

  std::string& text() { return text_; }
  // Why the text stopped; whether it was refused (else SQLite failed).
  const std::string& failure() const { return failure_; }
  bool refused() const { return refused_; }
  // The bytes this text may hold: the bound less what other texts of it hold.
  void set_room(std::uint64_t room) { room_ = room; }

  // Writes fixed JSON (a key, a bracket): a few bytes, counted with the next value.
  void literal(std::string_view json) { text_ += json; }

  bool prepare(const char* sql, Statement& statement) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr);
    statement.reset(raw);
    return prepared == SQLITE_OK || sqlite_failed();
  }

  // Whether the store holds a table `name`.
  bool exists(const char* name, bool& found) {
    Statement statement;
    if (!prepare(kTableExists, statement)) return false;
    if (sqlite3_bind_text(statement.get(), 1, name, -1, SQLITE_STATIC) != SQLITE_OK) return sqlite_failed();
    const int stepped = sqlite3_step(statement.get());
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) return sqlite_failed();
    found = stepped == SQLITE_ROW;
    return true;
  }

  // The integer the first row of `sql` begins with.
  bool count(const char* sql, std::int64_t& out) {
    Statement statement;
    if (!prepare(sql, statement)) return false;
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return sqlite_failed();
    out = sqlite3_column_int64(statement.get(), 0);
    return true;
  }

  // Steps `statement` to its end, handing `each` every row; false where SQLite fails or `each`
  // does (having said why).
  bool step(sqlite3_stmt* statement, const std::function<bool(sqlite3_stmt*)>& each) {
    for (;;) {
      const int stepped = sqlite3_step(statement);
      if (stepped == SQLITE_DONE) return true;
      if (stepped != SQLITE_ROW) return sqlite_failed();
      if (!each(statement)) return false;
    }
  }

  // Writes the rows `sql` selects as a JSON array: of arrays of their values, or of each row's
  // first value where `flat`; `seen` is shown each row first. Each row is counted first, unless its
  // query counted the values it was made of (`Counted::by_query`). Where SQLite fails, what the
  // array had written is taken back.
  enum class Counted { here, by_query };
  bool rows(const char* sql, bool flat, const std::function<void(sqlite3_stmt*)>& seen = nullptr,
            Counted counted_by = Counted::here) {
    Statement statement;
    if (!prepare(sql, statement)) return false;
    const int columns = flat ? 1 : sqlite3_column_count(statement.get());
    const std::size_t start = text_.size();
    text_ += '[';
    bool first = true;
    const bool stepped = step(statement.get(), [&](sqlite3_stmt* s) {
      if (counted_by == Counted::here && !counted(s)) return false;
      if (seen) seen(s);
      if (!first) text_ += ',';
      first = false;
      if (!flat) text_ += '[';
      for (int c = 0; c < columns; ++c) {
        if (c > 0) text_ += ',';
        if (!value(s, c)) return false;
      }
      if (!flat) text_ += ']';
      return true;
    });
    if (!stepped) {
      if (!refused_) text_.resize(start);
      return false;
    }
    text_ += ']';
    return within_bound();
  }

  // Counts the values of the current row, every column of it; false past the store's bytes.
  bool counted(sqlite3_stmt* s) {
    for (int c = 0, columns = sqlite3_column_count(s); c < columns; ++c) {
      if (!read_.take(s, c)) return refuse(ValueByteBudget::refusal());
    }
    return true;
  }

  // Writes the value of column `column` of the current row.
  bool value(sqlite3_stmt* s, int column) {
    switch (sqlite3_column_type(s, column)) {
      case SQLITE_INTEGER:
        json::append_json_integer(text_, static_cast<std::int64_t>(sqlite3_column_int64(s, column)));
        break;
      case SQLITE_FLOAT:
        json::append_json_float(text_, sqlite3_column_double(s, column));
        break;
      case SQLITE_TEXT: {
        const std::optional<std::string_view> text = text_of(s, column);
        if (!text) return sqlite_failed();
        // Measured first: a text of control bytes is written six times as long.
        if (text_.size() + json::json_string_bytes(*text) > room_) return refuse();
        json::append_json_string(text_, *text);
        break;
      }
      default:  // NULL, BLOB
        text_ += "null";
    }
    return within_bound();
  }

  // Stops with the failure of `other`, a part of this text written apart.
  bool fail_as(const TablesText& other) {
    failure_ = other.failure_;
    refused_ = other.refused_;
    return false;
  }

  // Writes SQLite's words for the last failure as a JSON string, and forgets it.
  void failure_text() {
    json::append_json_string(text_, failure_);
    failure_.clear();
  }

  bool within_bound() { return text_.size() <= room_ || refuse(); }

  // Stops with SQLite's words for the connection's last failure, or the refusal of a read past the
  // store's bytes, which a function of a query may have met.
  bool sqlite_failed() {
    if (read_.spent()) return refuse(ValueByteBudget::refusal());
    failure_ = sqlite3_errmsg(db_);
    return false;
  }

 private:
  bool refuse() { return refuse(refusal_); }
  bool refuse(const std::string& why) {
    failure_ = why;
    refused_ = true;
    return false;
  }

  sqlite3* db_;
  std::uint64_t room_;
  ValueByteBudget& read_;
  std::string refusal_;
  std::string text_;
  std::string failure_;
  bool refused_ = false;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// The texts before the last '@' of the stored trip ids that hold one: the templates their runs
// would be of.
using Candidates = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Writes the stored trip ids among `candidates`, each once, in the order the store first gives
// them.
bool write_stored_templates(TablesText& json, const Candidates& candidates) {
  if (candidates.empty()) {
    json.literal("[]");  // no id holds '@': no connection needs a look
    return json.within_bound();
  }
  Statement statement;
  if (!json.prepare(kTripIds, statement)) return false;
  Candidates written;
  json.literal("[");
  const bool stepped = json.step(statement.get(), [&](sqlite3_stmt* s) {
    if (!json.counted(s)) return false;
    const std::optional<std::string_view> id = text_of(s, 0);
    if (!id || !candidates.contains(*id) || !written.emplace(*id).second) return true;
    if (written.size() > 1) json.literal(",");
    return json.value(s, 0);
  });
  json.literal("]");
  return stepped && json.within_bound();
}

// The object, its keys in ascending byte order.
bool write_tables(sqlite3* db, std::uint64_t limit, TablesText& json, ValueByteBudget& read) {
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

  // The stored trips come last but are read first: the templates are looked for among them.
  const auto rest = [limit](const std::string& text) { return text.size() < limit ? limit - text.size() : 0; };
  TablesText trips(db, limit, rest(json.text()), read);
  Candidates candidates;
  const auto candidate = [&](sqlite3_stmt* s) {
    const std::optional<std::string_view> id = text_of(s, 0);
    const std::size_t at = id ? id->rfind('@') : std::string_view::npos;
    if (!runs && at != std::string_view::npos) candidates.emplace(id->substr(0, at));
  };
  if (ValueByteBudget::install(db, kReadConnection, &read) != SQLITE_OK) return json.sqlite_failed();
  const bool picked = trips.rows(stored_trips_query(trip_column > 0).c_str(), false, candidate, TablesText::Counted::by_query);
  ValueByteBudget::install(db, kReadConnection, nullptr);
  if (!picked) return json.fail_as(trips);
  json.set_room(rest(trips.text()));
  json.literal(",\"storedTemplates\":");
  if (runs) {
    json.literal("null");
  } else if (!write_stored_templates(json, candidates)) {
    return false;
  }
  json.literal(",\"storedTrips\":");
  json.literal(trips.text());
  json.literal("}");
  // The whole text now, the stored trips in it: bounded as a whole.
  json.set_room(limit);
  return json.within_bound();
}

}  // namespace

Result<std::string> read_store_tables(sqlite3* db, std::uint64_t limit) {
  // Every table is read once, but connections twice: for the stored trips, then their templates.
  ValueByteBudget read(db, 2);
  TablesText json(db, limit, limit, read);
  if (!write_tables(db, limit, json, read)) return CallError::generic(json.failure());
  return std::move(json.text());
}

}  // namespace kesu::timetable
