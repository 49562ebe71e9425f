// Service timetable reading: one read-only connection per call, a temporary table of the
// active service instances, and one ordered query streamed row by row into the columns.
// Rows come ordered by trip id, so trips are put in instance-offset order afterwards.
#include "timetable/preparation/source.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/database_budget.h"
#include "common/database_path.h"
#include "common/utf8.h"
#include "timetable/preparation/store_schema.h"
#include "timetable/preparation/store_tables.h"

namespace kesu::timetable {
namespace {

constexpr std::string_view kSliceMessage = "service slice changed while reading";
constexpr std::uint64_t kMaxIndex = 0xFFFFFFFF;
// A hint larger than this is not trusted for reservation; the columns then grow as read.
constexpr std::uint32_t kMaxReservedSegments = 1u << 24;

constexpr const char* kSetupBatch =
    "PRAGMA mmap_size=0; PRAGMA cache_size=-8192; PRAGMA temp_store=MEMORY; CREATE TEMP TABLE "
    "active_kernel_services(service_id TEXT,offset_seconds INTEGER,service_date TEXT,PRIMARY "
    "KEY(service_id,offset_seconds)) WITHOUT ROWID;";
constexpr const char* kInsertInstance = "INSERT OR IGNORE INTO active_kernel_services VALUES(?,?,?)";

// What the rows of one read may hold before SQLite orders them: it takes every row the service
// instances select into memory first, and a service listed at many offsets repeats each of its
// connections once per offset (a request of 2 MB could ask for tens of millions of rows). A read
// may select the larger of 64 MiB and four bytes per byte of the store, counting each row as its
// texts and numbers and 64 bytes more: real reads select about one byte per byte of the store.
constexpr std::uint64_t kSelectedFloorBytes = std::uint64_t(1) << 26;
constexpr std::uint64_t kSelectedBytesPerStoreByte = 4;
constexpr std::uint64_t kRowBytes = 64;
// The query steps a selected row may take (joined, ordered and read back), beyond the store's
// own budget: it takes about a hundred.
constexpr std::uint64_t kStepsPerSelectedRow = 256;

CallError store_error(std::string_view description) {
  return CallError::generic("Native service timetable: " + std::string(description));
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::string build_query(bool permissions) {
  std::string query =
      "SELECT c.departure+a.offset_seconds,c.arrival+a.offset_seconds,c.trip_id,c.route_id,c.service_id,"
      "c.direction_id,c.from_stop_id,c.to_stop_id,c.stop_sequence,";
  query += permissions ? "COALESCE(p.can_board,1), COALESCE(p.can_alight,1)" : "1,1";
  // The instance's date comes through the function that counts what each selected row holds.
  query += ",selected_service_date(a.service_date,c.trip_id,c.route_id,c.service_id,c.direction_id,c.from_stop_id,"
           "c.to_stop_id,c.departure,c.arrival,c.stop_sequence";
  query += permissions ? ",p.can_board,p.can_alight)" : ")";
  query += ",a.offset_seconds FROM connections c JOIN active_kernel_services a ON a.service_id=c.service_id ";
  if (permissions) {
    query += "LEFT JOIN connection_permissions p ON p.trip_id=c.trip_id AND p.stop_sequence=c.stop_sequence";
  }
  // Each connection the join meets is counted first, its values up to the departure it is
  // bounded by (Selection).
  query += " WHERE read_connection(c.trip_id,c.route_id,c.service_id,c.direction_id,c.from_stop_id,c.to_stop_id) AND "
           "c.departure+a.offset_seconds>=0 AND c.departure+a.offset_seconds<=?1 ORDER BY "
           "c.trip_id,a.offset_seconds,c.stop_sequence";
  return query;
}

const char* value_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Typed access to the columns of the current row; a failed read leaves its description.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* statement) : statement_(statement) {}

  bool number(int index, double& out) {
    const int type = sqlite3_column_type(statement_, index);
    if (type == SQLITE_INTEGER) {
      out = double(sqlite3_column_int64(statement_, index));
      return true;
    }
    if (type == SQLITE_FLOAT) {
      out = sqlite3_column_double(statement_, index);
      return true;
    }
    return column_type_failure(index, type);
  }

  bool text(int index, std::string_view& out) {
    if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) return fail("Invalid type");
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    const int bytes = sqlite3_column_bytes(statement_, index);
    if (data == nullptr && bytes != 0) return fail("out of memory");
    out = std::string_view(data == nullptr ? "" : data, std::size_t(bytes));
    std::string problem = utf8_problem(out);
    return problem.empty() ? true : fail(std::move(problem));
  }

  bool optional_text(int index, std::string_view& out) {
    if (sqlite3_column_type(statement_, index) == SQLITE_NULL) {
      out = {};
      return true;
    }
    return text(index, out);
  }

  bool int32(int index, std::int32_t& out) {
    const int type = sqlite3_column_type(statement_, index);
    if (type != SQLITE_INTEGER) return column_type_failure(index, type);
    const std::int64_t value = sqlite3_column_int64(statement_, index);
    if (value < INT32_MIN || value > INT32_MAX) {
      return fail("Integer " + std::to_string(value) + " out of range at index " + std::to_string(index));
    }
    out = std::int32_t(value);
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool column_type_failure(int index, int type) {
    const char* name = sqlite3_column_name(statement_, index);
    return fail(std::string("Invalid column type ") + value_type_name(type) + " at index: " + std::to_string(index) +
                ", name: " + (name ? name : ""));
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  sqlite3_stmt* statement_;
  std::string error_;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Dense stop numbering: the caller's stop ids keep their positions, new ids follow.
class StopInterner {
 public:
  explicit StopInterner(std::vector<std::string>& list) : list_(list) {
    map_.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) map_[list[i]] = std::uint32_t(i);  // a later duplicate wins
  }

  bool intern(std::string_view text, std::uint32_t& index) {
    if (auto it = map_.find(text); it != map_.end()) {
      index = it->second;
      return true;
    }
    if (list_.size() >= kMaxIndex) return false;
    index = std::uint32_t(list_.size());
    list_.emplace_back(text);
    map_.emplace(list_.back(), index);
    return true;
  }

 private:
  std::vector<std::string>& list_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> map_;
};

// Truncates toward zero and wraps modulo 2^32; non-finite values give 0.
std::uint32_t wrap_unsigned(double value) {
  if (!std::isfinite(value)) return 0;
  double rest = std::fmod(std::trunc(value), 4294967296.0);
  if (rest < 0) rest += 4294967296.0;
  return std::uint32_t(rest);
}

// The distinct offsets of the service instances read (one without them): a connection joins at
// most one instance of each.
std::uint64_t instance_offsets(const ServiceTimetableInput& input) {
  if (!input.serviceInstances) return 1;
  std::vector<std::int64_t> offsets;
  offsets.reserve(input.serviceInstances->size());
  for (const auto& instance : *input.serviceInstances) offsets.push_back(instance.offsetSeconds);
  std::sort(offsets.begin(), offsets.end());
  return std::max<std::uint64_t>(1, std::unique(offsets.begin(), offsets.end()) - offsets.begin());
}

// The connection's step budget, and the SQL function that counts each row the query selects,
// before SQLite orders them, against the read's bound and lets it take its steps: its first
// argument, the instance's date, is its value, and the others are the row's values, measured.
// Each connection the join meets, selected or not, is counted before (read_connection): the
// values SQLite reads of it, or passes over to reach its departure, against the store's bytes
// once per offset of the instances (common/database_budget.h). It must end before the connection
// closes.
struct Selection {
  QueryStepBudget budget;
  ValueByteBudget read;
  std::uint64_t limit;
  std::string refusal;
  std::uint64_t bytes = 0;

  Selection(sqlite3* db, std::uint64_t offsets)
      : budget(db),
        read(db, offsets),
        limit(std::max(kSelectedFloorBytes, kSelectedBytesPerStoreByte * database_file_bytes(db))),
        refusal("the service instances select more than " + std::to_string(limit) + " bytes of connections") {}

  static void count(sqlite3_context* context, int count, sqlite3_value** values) {
    auto& selection = *static_cast<Selection*>(sqlite3_user_data(context));
    std::uint64_t row = kRowBytes;
    for (int i = 0; i < count; ++i) {
      const int type = sqlite3_value_type(values[i]);
      row += type == SQLITE_TEXT || type == SQLITE_BLOB ? std::uint64_t(sqlite3_value_bytes(values[i])) : 8;
    }
    selection.bytes += row;
    if (selection.bytes > selection.limit) {
      sqlite3_result_error(context, selection.refusal.c_str(), -1);
      return;
    }
    selection.budget.allow(kStepsPerSelectedRow);
    sqlite3_result_value(context, values[0]);
  }
};

Result<Unit> insert_instances(sqlite3* db, const ServiceTimetableInput& input) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kInsertInstance, -1, &raw, nullptr) != SQLITE_OK) return store_error(sqlite3_errmsg(db));
  Statement insert(raw);
  auto add = [&](const std::string& service, std::int64_t offset, const std::string& date) {
    sqlite3_reset(insert.get());
    return sqlite3_bind_text64(insert.get(), 1, service.data(), service.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK &&
           sqlite3_bind_int64(insert.get(), 2, offset) == SQLITE_OK &&
           sqlite3_bind_text64(insert.get(), 3, date.data(), date.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK &&
           sqlite3_step(insert.get()) == SQLITE_DONE;
  };
  const std::string noDate;
  if (input.serviceInstances) {
    for (const auto& instance : *input.serviceInstances) {
      if (!add(instance.serviceId, instance.offsetSeconds, instance.serviceDate)) return store_error(sqlite3_errmsg(db));
    }
  } else {
    for (const auto& service : input.serviceIds) {
      if (!add(service, 0, noDate)) return store_error(sqlite3_errmsg(db));
    }
  }
  return Unit{};
}

Result<ServiceTimetableResult> read(const ServiceTimetableInput& input) {
  if (input.storePath.find('\0') != std::string::npos) return store_error("store path contains a NUL character");
  if (input.stopIds.size() > kMaxIndex) return store_error("too many stop ids");
  DatabaseFileName file = database_file_name(input.storePath);
  if (file.refusal) return with_os_error(store_error(*file.refusal), file.os_error);

  sqlite3* rawDb = nullptr;
  const int opened = open_database_file(file, &rawDb);
  Database db(rawDb);
  if (opened != SQLITE_OK) return store_error(rawDb ? sqlite3_errmsg(rawDb) : sqlite3_errstr(opened));
  // The store is untrusted: its views and triggers may not call functions with side effects.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  // The store is read only where it holds what gtfs-to-store writes: no view, trigger or other
  // declaration of a table makes the values its queries read. Its schema is read here first.
  if (auto refusal = schema_refusal(db.get(), timetable_store_schema())) return store_error(*refusal);
  char* batchError = nullptr;
  if (sqlite3_exec(db.get(), kSetupBatch, nullptr, nullptr, &batchError) != SQLITE_OK) {
    std::string description = batchError ? batchError : sqlite3_errmsg(db.get());
    sqlite3_free(batchError);
    return store_error(description);
  }
  if (auto inserted = insert_instances(db.get(), input); !inserted) return std::move(inserted).error();

  // A hostile store can make the query run without end or select without end.
  std::optional<Selection> selection(std::in_place, db.get(), instance_offsets(input));
  if (sqlite3_create_function_v2(db.get(), "selected_service_date", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &*selection,
                                 Selection::count, nullptr, nullptr, nullptr) != SQLITE_OK ||
      ValueByteBudget::install(db.get(), "read_connection", &selection->read) != SQLITE_OK) {
    return store_error(sqlite3_errmsg(db.get()));
  }
  sqlite3_stmt* rawQuery = nullptr;
  const std::string query = build_query(input.hasConnectionPermissions);
  if (sqlite3_prepare_v2(db.get(), query.c_str(), -1, &rawQuery, nullptr) != SQLITE_OK) {
    return store_error(sqlite3_errmsg(db.get()));
  }
  Statement statement(rawQuery);
  if (sqlite3_bind_int64(statement.get(), 1, input.maximumDepartureSeconds.value_or(0xFFFFFFFFu)) != SQLITE_OK) {
    return store_error(sqlite3_errmsg(db.get()));
  }

  ServiceTimetableResult out;
  const std::size_t reserve = input.segmentCount ? std::min(*input.segmentCount, kMaxReservedSegments) : 8192;
  for (auto* column : {&out.departureSeconds, &out.arrivalSeconds, &out.fromStop, &out.toStop, &out.sequence,
                       &out.segmentTrip, &out.segmentRun}) {
    column->reserve(reserve);
  }
  for (auto* column : {&out.continuityBreak, &out.canBoard, &out.canAlight}) column->reserve(reserve);
  out.stopIds = input.stopIds;
  StopInterner stops(out.stopIds);

  std::vector<std::int32_t> tripOffsets;
  std::uint32_t runCounter = 0;
  std::string previousTo, previousRoute, previousService;
  double previousArrival = 0, previousSequence = 0;
  std::uint64_t rows = 0;
  RowReader row(statement.get());
  for (;;) {
    const int stepped = sqlite3_step(statement.get());
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return store_error(sqlite3_errmsg(db.get()));
    if ((input.segmentCount && rows == *input.segmentCount) || rows == kMaxIndex) return store_error(kSliceMessage);

    double departure = 0, arrival = 0, stopSequence = 0;
    std::string_view tripId, routeId, serviceId, fromId, toId, serviceDate;
    std::int32_t offset = 0;
    if (!row.number(0, departure) || !row.number(1, arrival) || !row.text(2, tripId) || !row.text(3, routeId) ||
        !row.text(4, serviceId) || !row.text(6, fromId) || !row.text(7, toId) || !row.number(8, stopSequence) ||
        !row.text(11, serviceDate) || !row.int32(12, offset)) {
      return store_error(row.error());
    }

    // A trip is one trip id under one instance; the offset belongs to the key, since two
    // instances of a service may carry the same date text.
    const bool opensTrip = out.tripIds.empty() || tripId != out.tripIds.back() ||
                           serviceDate != out.tripServiceDates.back() || offset != tripOffsets.back();
    std::uint8_t continuityBreak = 0;
    if (opensTrip) {
      std::string_view directionId;
      if (!row.optional_text(5, directionId)) return store_error(row.error());
      out.tripStart.push_back(std::uint32_t(rows));
      tripOffsets.push_back(offset);
      out.tripIds.emplace_back(tripId);
      out.tripServiceDates.emplace_back(serviceDate);
      out.routeIds.emplace_back(routeId);
      out.serviceIds.emplace_back(serviceId);
      out.directionIds.emplace_back(directionId);
    } else if (previousTo == fromId) {
      continuityBreak = 0;
    } else if (stopSequence - previousSequence <= 1) {
      continuityBreak = 1;
    } else if (routeId == previousRoute && serviceId == previousService && departure >= previousArrival) {
      continuityBreak = 0;  // a sequence gap on the same vehicle, still in time order
    } else {
      continuityBreak = 1;
    }

    std::uint32_t from, to;
    if (!stops.intern(fromId, from) || !stops.intern(toId, to)) return store_error("too many stop ids");
    if (opensTrip || continuityBreak) ++runCounter;
    out.departureSeconds.push_back(wrap_unsigned(departure));
    out.arrivalSeconds.push_back(wrap_unsigned(arrival));
    out.fromStop.push_back(from);
    out.toStop.push_back(to);
    out.sequence.push_back(wrap_unsigned(stopSequence));
    out.segmentTrip.push_back(std::uint32_t(out.tripIds.size() - 1));
    out.segmentRun.push_back(runCounter - 1);
    out.continuityBreak.push_back(continuityBreak);
    double board = 0, alight = 0;
    if (!row.number(9, board) || !row.number(10, alight)) return store_error(row.error());
    out.canBoard.push_back(board == 1.0 ? 1 : 0);
    out.canAlight.push_back(alight == 1.0 ? 1 : 0);

    previousTo.assign(toId);
    previousRoute.assign(routeId);
    previousService.assign(serviceId);
    previousArrival = arrival;
    previousSequence = stopSequence;
    ++rows;
  }
  if (input.segmentCount && rows != *input.segmentCount) return store_error(kSliceMessage);
  statement.reset();
  // The side tables through the same connection, under what is left of its budget, and bounded
  // as what the read selects is.
  if (input.storeTables) {
    auto tables = read_store_tables(db.get(), selection->limit);
    if (!tables.ok()) return store_error(tables.error().message);
    out.storeTablesJson = std::move(tables).value();
  }
  selection.reset();
  db.reset();

  out.tripStart.push_back(std::uint32_t(rows));
  out.runCount = runCounter;
  out.stopCount = std::uint32_t(out.stopIds.size());
  order_service_runs(out, tripOffsets, input.stopIds.size());
  return out;
}

template <class T>
std::vector<T> gather(const std::vector<T>& column, const std::vector<std::uint32_t>& tripStart,
                      const std::vector<std::uint32_t>& order) {
  std::vector<T> out;
  out.reserve(column.size());
  for (std::uint32_t t : order) out.insert(out.end(), column.begin() + tripStart[t], column.begin() + tripStart[t + 1]);
  return out;
}

template <class T>
std::vector<T> permute(std::vector<T>& values, const std::vector<std::uint32_t>& order) {
  std::vector<T> out;
  out.reserve(values.size());
  for (std::uint32_t t : order) out.push_back(std::move(values[t]));
  return out;
}

}  // namespace

void order_service_runs(ServiceTimetableResult& c, const std::vector<std::int32_t>& tripOffsets,
                        std::size_t inputStopCount) {
  if (std::is_sorted(tripOffsets.begin(), tripOffsets.end())) return;
  const std::size_t trips = tripOffsets.size();
  std::vector<std::uint32_t> order(trips);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return tripOffsets[a] < tripOffsets[b]; });

  c.departureSeconds = gather(c.departureSeconds, c.tripStart, order);
  c.arrivalSeconds = gather(c.arrivalSeconds, c.tripStart, order);
  c.sequence = gather(c.sequence, c.tripStart, order);
  c.continuityBreak = gather(c.continuityBreak, c.tripStart, order);
  c.canBoard = gather(c.canBoard, c.tripStart, order);
  c.canAlight = gather(c.canAlight, c.tripStart, order);
  c.fromStop = gather(c.fromStop, c.tripStart, order);
  c.toStop = gather(c.toStop, c.tripStart, order);

  if (c.stopIds.size() > inputStopCount) {
    // Stops met only in the connections are numbered by first appearance in the new order.
    const std::size_t appended = c.stopIds.size() - inputStopCount;
    std::vector<std::uint32_t> renumber(appended, 0xFFFFFFFF);
    std::uint32_t next = std::uint32_t(inputStopCount);
    auto remap = [&](std::uint32_t& stop) {
      if (stop < inputStopCount) return;
      std::uint32_t& target = renumber[stop - inputStopCount];
      if (target == 0xFFFFFFFF) target = next++;
      stop = target;
    };
    for (std::size_t i = 0; i < c.fromStop.size(); ++i) {
      remap(c.fromStop[i]);
      remap(c.toStop[i]);
    }
    std::vector<std::string> stopIds(c.stopIds.size());
    for (std::size_t s = 0; s < inputStopCount; ++s) stopIds[s] = std::move(c.stopIds[s]);
    for (std::size_t k = 0; k < appended; ++k) {
      // Every appended stop came from a segment, so every one has a new number.
      if (renumber[k] != 0xFFFFFFFF) stopIds[renumber[k]] = std::move(c.stopIds[inputStopCount + k]);
    }
    c.stopIds = std::move(stopIds);
  }

  std::vector<std::uint32_t> tripStart;
  tripStart.reserve(trips + 1);
  std::uint32_t run = 0;
  std::size_t segment = 0;
  for (std::size_t t = 0; t < trips; ++t) {
    const std::uint32_t length = c.tripStart[order[t] + 1] - c.tripStart[order[t]];
    tripStart.push_back(std::uint32_t(segment));
    for (std::uint32_t k = 0; k < length; ++k, ++segment) {
      if (k == 0 || c.continuityBreak[segment] != 0) ++run;
      c.segmentTrip[segment] = std::uint32_t(t);
      c.segmentRun[segment] = run - 1;
    }
  }
  tripStart.push_back(std::uint32_t(segment));
  c.tripStart = std::move(tripStart);

  c.tripIds = permute(c.tripIds, order);
  c.routeIds = permute(c.routeIds, order);
  c.serviceIds = permute(c.serviceIds, order);
  c.directionIds = permute(c.directionIds, order);
  c.tripServiceDates = permute(c.tripServiceDates, order);
}

Result<ServiceTimetableResult> read_service_timetable(const ServiceTimetableInput& input) {
  try {
    return read(input);
  } catch (const std::bad_alloc&) {
    return store_error("out of memory");
  } catch (const std::exception& e) {
    return store_error(e.what());
  }
}

}  // namespace kesu::timetable
