#include "common/database_schema.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/database_budget.h"

namespace kesu {
namespace {

constexpr const char* kSchemaRows = "SELECT type, name, tbl_name, sql FROM main.sqlite_master";

// The steps SQLite may take to read a schema, which it parses row by row as it reads it: 64, and
// 16 for each object the writer makes (a row takes 7 or so: a timetable store's 6 take 49). The
// rows of sqlite_schema may share their bytes (a row's cell hands its statement on to the
// overflow pages another's lies in): a file of 137 KB may hold 400 views of 62 KB each, whose
// parse SQLite would keep (760 MB). Past the budget the reading stops, some twenty statements of
// a timetable store's schema parsed at most, each under 64 KiB (common/database_path.h).
constexpr std::uint64_t kSchemaStepsFloor = 64;
constexpr std::uint64_t kSchemaStepsPerObject = 16;

// SQLite's white space between tokens.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// A character of a word (a keyword, a name, a number), which a space keeps apart from the next.
bool is_word(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '_' ||
         c == '$' || byte >= 0x80;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A statement's characters as its tokens give them: letters in lower case, white space dropped
// but for one space between two words. Two statements of the same tokens read alike; the
// writers' statements hold no quoted text, whose case and spaces would count.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The next character, or '\0' at the end (a NUL in a statement ends it too: SQLite reads no
  // further).
  char next() {
    bool gap = false;
    while (at_ < text_.size() && is_space(text_[at_])) gap = true, ++at_;
    if (at_ == text_.size()) return '\0';
    const char c = lower(text_[at_]);
    if (gap && is_word(previous_) && is_word(c)) return previous_ = ' ';
    ++at_;
    return previous_ = c;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  char previous_ = '\0';
};

bool same_statement(std::string_view stored, std::string_view written) {
  Tokens a(stored), b(written);
  for (;;) {
    const char c = a.next();
    if (c != b.next()) return false;
    if (c == '\0') return true;
  }
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view text_of(sqlite3_stmt* statement, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return data == nullptr ? std::string_view() : std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Why not to read a database holding the object `type` `name` of table `table`, declared by
// `sql` (none: an index SQLite made itself), and how telling that is (the lower the more): an
// object of a type the writer makes none of (a view, a trigger) is what a query would run, a
// table of the writer's name declared otherwise reads as other columns, and an object of another
// name is the rest (the table a view renamed away). Nothing where the writer makes it so.
struct Refusal {
  int rank;
  std::string text;
};
std::optional<Refusal> object_refusal(const DatabaseSchema& schema, std::string_view type, std::string_view name,
                                      std::string_view table, std::optional<std::string_view> sql) {
  const std::string held = std::string(schema.database) + " with " + std::string(type) + " " + std::string(name);
  const std::string kind(schema.kind);
  bool typeKnown = false;
  for (const SchemaObject& object : schema.objects) {
    if (object.type != type) continue;
    typeKnown = true;
    if (!same_name(object.name, name)) continue;
    if (sql && same_name(object.table, table) && same_statement(*sql, object.sql)) return std::nullopt;
    return Refusal{1, held + " declared otherwise than in a " + kind + ", which is not read: a " + kind + " declares it " +
                          std::string(object.sql)};
  }
  if (!typeKnown) return Refusal{0, held + ", which is not read: a " + kind + " holds no " + std::string(type)};
  return Refusal{2, held + ", which is not read: a " + kind + " holds no " + std::string(type) + " of that name"};
}

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

}  // namespace

std::optional<std::string> schema_refusal(sqlite3* db, const DatabaseSchema& schema) {
  sqlite3_stmt* raw = nullptr;
  // The first statement the connection prepares reads the schema, under its budget of steps.
  int prepared = SQLITE_OK;
  bool spent = false;
  {
    const QueryStepBudget steps(db, kSchemaStepsFloor + kSchemaStepsPerObject * schema.objects.size());
    prepared = sqlite3_prepare_v2(db, kSchemaRows, -1, &raw, nullptr);
    spent = steps.spent();
  }
  if (prepared != SQLITE_OK && spent) {
    return std::string(schema.database) + " with more objects than a " + std::string(schema.kind) + " holds (" +
           std::to_string(schema.objects.size()) + "), which is not read";
  }
  if (prepared != SQLITE_OK) return sqlite3_errmsg(db);
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> rows(raw);
  // The most telling refusal of all the objects (SQLite has parsed them all already).
  std::optional<Refusal> refusal;
  for (;;) {
    const int stepped = sqlite3_step(rows.get());
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return sqlite3_errmsg(db);
    std::optional<std::string_view> sql;
    if (sqlite3_column_type(rows.get(), 3) != SQLITE_NULL) sql = text_of(rows.get(), 3);
    auto found = object_refusal(schema, text_of(rows.get(), 0), text_of(rows.get(), 1), text_of(rows.get(), 2), sql);
    if (found && (!refusal || found->rank < refusal->rank)) refusal = std::move(found);
  }
  if (!refusal) return std::nullopt;
  return std::move(refusal->text);
}

}  // namespace kesu
