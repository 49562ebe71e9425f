// The SQLite shape database reader and the lenient reading of its coordinate columns.
#include "output/shape_source.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <new>

#include "common/database_budget.h"
#include "common/database_path.h"
#include "common/database_schema.h"

namespace kesu::output {
namespace {

constexpr const char* kSetupBatch = "PRAGMA mmap_size=0; PRAGMA cache_size=-2048; PRAGMA query_only=ON;";
// The sequence is read too, only to be counted: SQLite reads each row whole to tell whether it is
// of the shape.
constexpr const char* kShapeQuery = "SELECT lon,lat,sequence FROM shape_points WHERE shape_id=? ORDER BY sequence";

// What gtfs-to-shapes creates (tools/lib/store-schema.js), which is all a shape database may hold.
constexpr std::array<SchemaObject, 2> kObjects{{
    {"table", "shape_points", "shape_points",
     "CREATE TABLE shape_points(shape_id TEXT NOT NULL, sequence INTEGER NOT NULL, lon REAL NOT NULL, lat REAL NOT NULL, "
     "PRIMARY KEY(shape_id, sequence)) WITHOUT ROWID"},
    {"table", "store_info", "store_info", "CREATE TABLE store_info(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID"},
}};
constexpr DatabaseSchema kSchema{"database", "shape database", kObjects};

CallError source_error(std::string_view description) {
  return CallError::generic("Native shape geometry: " + std::string(description));
}

// One code point of strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool next_code_point(std::string_view text, std::size_t& at, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    code = lead;
    ++at;
    return true;
  }
  std::size_t length;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return false;
  }
  if (text.size() - at < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return false;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  at += length;
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: optional sign, digits with an optional point (at least one digit), an
// optional exponent. Values beyond the range of a double read as infinite (and are then left
// out), values below it as zero.
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t integerStart = i;
  while (i < n && is_digit(text[i])) ++i;
  const std::size_t integerEnd = i;
  std::size_t fractionStart = i, fractionEnd = i;
  if (i < n && text[i] == '.') {
    fractionStart = ++i;
    while (i < n && is_digit(text[i])) ++i;
    fractionEnd = i;
  }
  if (integerEnd == integerStart && fractionEnd == fractionStart) return std::nullopt;
  long long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponentNegative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) exponentNegative = text[i++] == '-';
    if (i == n || !is_digit(text[i])) return std::nullopt;
    for (; i < n && is_digit(text[i]); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
    if (exponentNegative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  double value = 0;
  const auto [end, error] = std::from_chars(begin, text.data() + n, value, std::chars_format::general);
  if (error == std::errc() && end == text.data() + n) return value;
  if (error != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: the decimal exponent of the leading digit tells overflow from underflow.
  long long leading = 0;
  bool found = false;
  for (std::size_t k = integerStart; k < integerEnd && !found; ++k) {
    if (text[k] != '0') leading = static_cast<long long>(integerEnd - k), found = true;
  }
  for (std::size_t k = fractionStart; k < fractionEnd && !found; ++k) {
    if (text[k] != '0') leading = -static_cast<long long>(k - fractionStart), found = true;
  }
  if (leading + exponent > 0) return std::nullopt;  // infinite: the row is left out
  return negative ? -0.0 : 0.0;
}

// A stored longitude or latitude, or none when the row is to be left out.
std::optional<double> column_coordinate(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return 0.0;
    case SQLITE_INTEGER:
      return static_cast<double>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      if (text == nullptr) throw std::bad_alloc();  // SQLite could not convert the value
      return parse_coordinate_text({text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))});
    }
    default:  // BLOB
      return std::nullopt;
  }
}

}  // namespace

std::optional<double> parse_coordinate_text(std::string_view text) {
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t here = at;
    char32_t code;
    if (!next_code_point(text, at, code)) return std::nullopt;
    if (!is_white_space(code)) {
      if (begin == std::string_view::npos) begin = here;
      end = at;
    }
  }
  if (begin == std::string_view::npos) return 0.0;
  return parse_decimal(text.substr(begin, end - begin));
}

void ShapeGeometrySource::CloseDatabase::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void ShapeGeometrySource::FinalizeStatement::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Result<ShapeGeometrySource> ShapeGeometrySource::open(const std::string& given) {
  DatabaseFileName file = database_file_name(given);
  if (file.refusal) return with_os_error(source_error(*file.refusal), file.os_error);

  sqlite3* raw = nullptr;
  const int opened = open_database_file(file, &raw);
  ShapeGeometrySource source;
  source.database_.reset(raw);
  if (opened != SQLITE_OK) return source_error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  // The database is untrusted: its views and triggers may not call functions with side effects.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // A database that is not as gtfs-to-shapes writes it is refused as it opens: its reads run with
  // the schema checked. Its schema is read here first.
  if (auto refusal = schema_refusal(raw, kSchema)) return source_error(*refusal);
  char* batchError = nullptr;
  if (sqlite3_exec(raw, kSetupBatch, nullptr, nullptr, &batchError) != SQLITE_OK) {
    std::string description = batchError ? batchError : sqlite3_errmsg(raw);
    sqlite3_free(batchError);
    return source_error(description);
  }
  return source;
}

Result<std::optional<ShapeGeometry>> ShapeGeometrySource::read_shape(std::string_view shapeId) {
  if (!database_) return source_error("source is closed");
  sqlite3* db = database_.get();
  if (!statement_) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, kShapeQuery, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
      return source_error(sqlite3_errmsg(db));
    }
    statement_.reset(raw);
  }
  sqlite3_stmt* statement = statement_.get();
  // However the read ends, the kept statement is left reset and unbound for the next one.
  struct Rewind {
    sqlite3_stmt* statement;
    ~Rewind() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } rewind{statement};
  // A hostile database can make the query run without end, or its rows give far more bytes than
  // it holds; the read stops at its budgets, each row counted before it is read into numbers.
  const QueryStepBudget budget(db);
  ValueByteBudget read(db, 1);

  if (sqlite3_bind_text64(statement, 1, shapeId.data() ? shapeId.data() : "", shapeId.size(), SQLITE_STATIC,
                          SQLITE_UTF8) != SQLITE_OK) {
    return source_error(sqlite3_errmsg(db));
  }
  std::vector<ShapePoint> points;
  for (;;) {
    const int stepped = sqlite3_step(statement);
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return source_error(sqlite3_errmsg(db));
    if (!read.take(statement, 0) || !read.take(statement, 1) || !read.take(statement, 2)) {
      return source_error(ValueByteBudget::refusal());
    }
    const auto lon = column_coordinate(statement, 0);
    const auto lat = column_coordinate(statement, 1);
    if (!lon || !lat || !std::isfinite(*lon) || !std::isfinite(*lat)) continue;
    points.push_back({*lon, *lat});
  }
  if (points.size() < 2) return std::optional<ShapeGeometry>();
  auto geometry = ShapeGeometry::build(std::move(points));
  if (!geometry.ok()) return std::move(geometry).error();
  return std::optional<ShapeGeometry>(std::move(geometry).value());
}

void ShapeGeometrySource::close() {
  statement_.reset();
  database_.reset();
}

std::uint64_t ShapeGeometrySource::memory_bytes() const {
  if (!database_) return 0;
  std::uint64_t bytes = 0;
  for (int what : {SQLITE_DBSTATUS_CACHE_USED, SQLITE_DBSTATUS_SCHEMA_USED, SQLITE_DBSTATUS_STMT_USED}) {
    int current = 0, highest = 0;
    if (sqlite3_db_status(database_.get(), what, &current, &highest, 0) == SQLITE_OK && current > 0) bytes += current;
  }
  return bytes;
}

const DatabaseSchema& shape_database_schema() { return kSchema; }

NativeFootprint native_footprint(const ShapeGeometrySource& source) {
  NativeFootprint footprint;
  footprint.own = source.memory_bytes();
  return footprint;
}

}  // namespace kesu::output
