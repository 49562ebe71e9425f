// Result comparison. Cells hold up to 2^63 - 1 seconds, so differences and their sum are
// kept in 128 bits: the mean is exact up to its final division, and a route change that
// does not fit a signed 64-bit integer is published as null.
#include "output/result_comparison.h"

#include <cstdint>
#include <limits>

namespace kesu::output {

namespace {

// after - before when both are integers and the difference fits a signed 64-bit integer.
Value integer_change(const Value& before, const Value& after) {
  // The change is null when either side yields no 64-bit integer. Route documents reach this with
  // whatever the two journeys hold, including missing members.
  const auto b = before.int64();
  const auto a = after.int64();
  if (!a || !b) return nullptr;
  // The subtraction is done in 128 bits, where it cannot overflow. For example, after = 2^63 - 1
  // and before = -1 give 2^63, which the next check turns into null.
  const __int128 change = static_cast<__int128>(*a) - *b;
  if (change < std::numeric_limits<std::int64_t>::min() || change > std::numeric_limits<std::int64_t>::max()) {
    return nullptr;
  }
  return static_cast<std::int64_t>(change);
}

// Only an unsigned value above zero passes. This is how the reach grid's width and height are
// checked before their product is formed.
bool is_positive_integer(const Value& value) { return value.is_unsigned() && value.as_unsigned() > 0; }

}  // namespace

// Recurses once per level of array nesting. A null becomes an absent cell with 0 seconds. On an
// error, the cells already appended stay in `cells`; the caller gives up on them.
Result<void> collect_comparison_values(const Value& value, std::vector<ComparisonCell>& cells) {
  if (value.is_null()) {
    cells.push_back({false, 0});
  } else if (value.is_unsigned() && value.as_unsigned() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    cells.push_back({true, value.as_unsigned()});
  } else if (value.is_array()) {
    for (const Value& element : value.as_array()) {
      if (auto done = collect_comparison_values(element, cells); !done.ok()) return done;
    }
  } else {
    return CallError::generic("Comparison values must be nonnegative integer seconds or null");
  }
  return {};
}

Result<Value> compare_public_results(const Value& before, const Value& after) {
  // Documents without a "schema" member pass this test, since both sides are null. They then fail
  // below as unsupported, because `kind` is empty.
  if (!(before["schema"] == after["schema"])) return CallError::generic("compare requires results from the same query family");

  Value document = Value::object();
  document.set("schema", "kesu.compare.v1");
  document.set("status", "ok");
  document.set("beforeStatus", before["status"]);
  document.set("afterStatus", after["status"]);
  Value revisions = Value::object();
  revisions.set("before", before["meta"]["cityRevision"]);
  revisions.set("after", after["meta"]["cityRevision"]);
  document.set("cityRevisions", std::move(revisions));

  const auto schema = before["schema"].string_if();
  const std::string_view kind = schema ? std::string_view(*schema) : std::string_view();
  const Value* before_values;
  const Value* after_values;
  if (kind == "kesu.route.v1") {
    document.set("durationChangeSeconds",
                 integer_change(before["journey"]["durationSeconds"], after["journey"]["durationSeconds"]));
    document.set("transferChange", integer_change(before["journey"]["transfers"], after["journey"]["transfers"]));
    return document;
  } else if (kind == "kesu.reach.v1") {
    const Value& b = before["surface"];
    const Value& a = after["surface"];
    // Width, height and bounds are compared as whole values, so grids that differ only in their
    // bounds are also rejected.
    if (!(b["width"] == a["width"] && b["height"] == a["height"] && b["bounds"] == a["bounds"])) {
      return CallError::generic("Reach results require the same grid");
    }
    before_values = &b["valuesSeconds"];
    after_values = &a["valuesSeconds"];
  } else if (kind == "kesu.matrix.v1") {
    const Value& b = before["query"];
    const Value& a = after["query"];
    // Endpoints are compared as arrays, so the same endpoints listed in another order are
    // rejected.
    if (!(b["origins"] == a["origins"] && b["destinations"] == a["destinations"])) {
      return CallError::generic("Matrix results require the same ordered endpoints");
    }
    before_values = &before["durationsSeconds"];
    after_values = &after["durationsSeconds"];
  } else {
    return CallError::generic("Unsupported public result schema for compare");
  }

  // Both sides must be arrays. A scalar such as null would otherwise flatten into a single cell.
  if (!before_values->is_array() || !after_values->is_array()) return CallError::generic("Comparison requires result arrays");
  std::vector<ComparisonCell> before_cells, after_cells;
  if (auto done = collect_comparison_values(*before_values, before_cells); !done.ok()) return std::move(done).error();
  if (auto done = collect_comparison_values(*after_values, after_cells); !done.ok()) return std::move(done).error();
  // Only the flattened counts are compared, so [[1,2],[3]] and [1,2,3] both give 3 cells and
  // match.
  if (before_cells.size() != after_cells.size() || before_cells.empty()) {
    return CallError::generic("Comparison dimensions differ or are empty");
  }
  if (kind == "kesu.reach.v1") {
    const Value& width = before["surface"]["width"];
    const Value& height = before["surface"]["height"];
    unsigned __int128 cells = 0;
    if (is_positive_integer(width) && is_positive_integer(height)) {
      cells = static_cast<unsigned __int128>(width.as_unsigned()) * height.as_unsigned();
    }
    if (cells == 0 || cells != before_cells.size()) return CallError::generic("Invalid Reach dimensions");
  }

  std::uint64_t comparable = 0, faster = 0, slower = 0, newly = 0, no_longer = 0;
  __int128 sum = 0;
  for (std::size_t i = 0; i < before_cells.size(); ++i) {
    const ComparisonCell& b = before_cells[i];
    const ComparisonCell& a = after_cells[i];
    if (b.present && a.present) {
      ++comparable;
      // Each difference lies within ±(2^63 - 1), so the 128-bit sum cannot overflow for fewer than
      // 2^64 cells.
      sum += static_cast<__int128>(a.seconds) - static_cast<__int128>(b.seconds);
      faster += a.seconds < b.seconds;
      slower += a.seconds > b.seconds;
    } else if (b.present) {
      ++no_longer;
    } else if (a.present) {
      ++newly;
    }
  }
  Value counts = Value::object();
  counts.set("comparable", comparable);
  counts.set("faster", faster);
  counts.set("slower", slower);
  // For example, 10 comparable cells with 3 faster and 2 slower give 5 unchanged.
  counts.set("unchanged", comparable - (faster + slower));
  counts.set("newlyReachable", newly);
  counts.set("noLongerReachable", no_longer);
  document.set("counts", std::move(counts));
  document.set("meanChangeSeconds",
               comparable > 0 ? Value(static_cast<double>(sum) / static_cast<double>(comparable)) : Value());
  return document;
}

}  // namespace kesu::output
