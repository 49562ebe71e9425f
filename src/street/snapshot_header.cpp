// The header area of a snapshot: UTF-8 check, Unicode white-space trim, and a strict JSON
// reading of `Header` and `ArrayDescriptor`. The JSON text is tokenised by nlohmann/json's
// event parser (json/strict_json.h) into a small tree that remembers where each value ended,
// so a type error can name its member and its position like a syntax error does.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "json/strict_json.h"
#include "street/street_snapshot.h"

namespace kesu::street {
namespace {

// ---- a JSON tree with positions ----------------------------------------------------------

struct JsonValue {
  // The event parser reports a non-negative integer as Unsigned and a negative one as Signed, so
  // the integer readers can tell a value out of range from a value of the wrong kind.
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Object, Array };
  Kind kind = Kind::Null;
  // For a scalar this is the position right after it; for an object or array, add sets it at the
  // opening and close overwrites it at the closing bracket, so an error about a container points
  // past its end.
  std::size_t end = 0;  // characters read when the value was complete
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  // Keeping a float's literal text lets describe quote it exactly as written.
  std::string text;                // a string, or the literal text of a float
  // keys[k] pairs with items[k]; repeats are kept so that the reader can report a duplicate field
  // instead of silently keeping one of them.
  std::vector<std::string> keys;   // an object's keys, in order, repeats kept
  std::vector<JsonValue> items;    // an object's values or an array's elements
};

// Builds the tree from the parser's events. Every handler returns true, so parsing stops only on a
// syntax error, which parse_events reports.
class TreeBuilder : public json::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text) : EventHandler(text) {}

  bool null() override {
    add(JsonValue::Kind::Null);
    return true;
  }
  bool boolean(bool value) override {
    add(JsonValue::Kind::Boolean).boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    add(JsonValue::Kind::Signed).signed_value = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    add(JsonValue::Kind::Unsigned).unsigned_value = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t& literal) override {
    JsonValue& v = add(JsonValue::Kind::Float);
    v.float_value = value;
    v.text = literal;
    return true;
  }
  bool string(string_t& value) override {
    add(JsonValue::Kind::String).text = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override {
    // The new container is pushed so that later values and keys land inside it until its end event
    // pops it.
    open_.push_back(&add(JsonValue::Kind::Object));
    return true;
  }
  bool key(string_t& key) override {
    // The key goes on the innermost open object; the value that follows is appended to items by
    // add, which keeps the two lists aligned.
    open_.back()->keys.push_back(std::move(key));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.push_back(&add(JsonValue::Kind::Array));
    return true;
  }
  bool end_array() override { return close(); }
  JsonValue& root() { return root_; }

 private:
  // The first value of the document becomes the root; every later one is appended to the innermost
  // open container. Example: for {"a":[1]} the object is the root, the array is its items[0], and
  // 1 is the array's items[0].
  JsonValue& add(JsonValue::Kind kind) {
    JsonValue* target;
    if (open_.empty()) {
      target = &root_;
    } else {
      open_.back()->items.emplace_back();
      target = &open_.back()->items.back();
    }
    target->kind = kind;
    target->end = read();
    return *target;
  }
  bool close() {
    open_.back()->end = read();
    open_.pop_back();
    return true;
  }

  JsonValue root_;
  std::vector<JsonValue*> open_;  // each points into its parent's items, which do not grow while it is open
};

// ---- typed reading -----------------------------------------------------------------------

class HeaderReader {
 public:
  // Holds a reference to the trimmed text only to turn positions into line and column, so the text
  // must outlive the reader.
  explicit HeaderReader(const std::string& text) : text_(text) {}

  // Fills header from root and returns the first error message, or none. read_record's own result
  // is not needed here because fail has already recorded the message.
  std::optional<std::string> read(const JsonValue& root, SnapshotHeader& header) {
    // The order matters: in the positional array form, index f maps to kFields[f], and member's
    // cases follow the same numbering.
    static constexpr const char* kFields[] = {"magic",          "version",         "nodeCount",         "edgeCount",
                                              "spatialMinLat",  "spatialMinLon",   "spatialCellDegrees", "spatialRows",
                                              "spatialColumns", "spatialNodeOrder", "arrays"};
    auto member = [&](std::size_t field, const JsonValue& v) -> bool {
      switch (field) {
        case 0: return read_string(v, header.magic);
        case 1: return read_u32(v, header.version);
        case 2: return read_u64(v, header.node_count);
        case 3: return read_u64(v, header.edge_count);
        case 4: return read_f64(v, header.spatial_min_lat);
        case 5: return read_f64(v, header.spatial_min_lon);
        case 6: return read_f64(v, header.spatial_cell_degrees);
        case 7: return read_u64(v, header.spatial_rows);
        case 8: return read_u64(v, header.spatial_columns);
        case 9: return read_string(v, header.spatial_node_order);
        default: return read_directory(v, header.arrays);
      }
    };
    read_record(root, kFields, "struct Header", member);
    return error_;
  }

 private:
  // Reads a record either as an array of exactly N values in field order or as an object with
  // every field present once. In an object, unknown keys are skipped, a repeated field fails at
  // the repeated value, and a missing field fails at the object's end. Reading stops at the first
  // member that fails.
  template <std::size_t N, class Member>
  bool read_record(const JsonValue& v, const char* const (&fields)[N], const char* expected, Member&& member) {
    if (v.kind == JsonValue::Kind::Array) {
      if (v.items.size() != N) {
        return fail(json::invalid_length(v.items.size(), expected, N), v.end);
      }
      for (std::size_t f = 0; f < N; ++f) {
        if (!member(f, v.items[f])) return false;
      }
      return true;
    }
    if (v.kind != JsonValue::Kind::Object) {
      return fail(json::invalid_type(describe(v), expected), v.end);
    }
    // Example: an object with "magic" twice fails at the second value, even if other fields are
    // also missing.
    bool seen[N] = {};
    for (std::size_t k = 0; k < v.keys.size(); ++k) {
      std::size_t f = 0;
      while (f < N && v.keys[k] != fields[f]) ++f;
      if (f == N) continue;  // other members are ignored
      if (seen[f]) return fail(json::duplicate_field(fields[f]), v.items[k].end);
      seen[f] = true;
      if (!member(f, v.items[k])) return false;
    }
    for (std::size_t f = 0; f < N; ++f) {
      if (!seen[f]) return fail(json::missing_field(fields[f]), v.end);
    }
    return true;
  }

  // Each directory member is named by its key and read as a three-field ArrayDescriptor record;
  // the first bad descriptor ends the read.
  bool read_directory(const JsonValue& v, ArrayDirectory& arrays) {
    if (v.kind != JsonValue::Kind::Object) {
      return fail(json::invalid_type(describe(v), "a map"), v.end);
    }
    static constexpr const char* kFields[] = {"type", "offset", "length"};
    for (std::size_t k = 0; k < v.keys.size(); ++k) {
      // A fresh descriptor for each entry, so no field carries over from the previous one.
      ArrayDescriptor descriptor;
      auto member = [&](std::size_t field, const JsonValue& item) -> bool {
        switch (field) {
          case 0: return read_string(item, descriptor.type);
          case 1: return read_u64(item, descriptor.offset);
          default: return read_u64(item, descriptor.length);
        }
      };
      if (!read_record(v.items[k], kFields, "struct ArrayDescriptor", member)) return false;
      arrays.insert_or_assign(v.keys[k], std::move(descriptor));  // a repeated name keeps the later one
    }
    return true;
  }

  bool read_string(const JsonValue& v, std::string& out) {
    if (v.kind != JsonValue::Kind::String) return fail(json::invalid_type(describe(v), "a string"), v.end);
    out = v.text;
    return true;
  }
  bool read_u64(const JsonValue& v, std::uint64_t& out) { return read_unsigned(v, out, UINT64_MAX, "u64"); }
  bool read_u32(const JsonValue& v, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_unsigned(v, wide, UINT32_MAX, "u32")) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }
  // Example for version (u32): 7 passes; 4294967296 and -1 give invalid_value; 7.0 and "7" give
  // invalid_type.
  bool read_unsigned(const JsonValue& v, std::uint64_t& out, std::uint64_t max, const char* expected) {
    if (v.kind == JsonValue::Kind::Unsigned && v.unsigned_value <= max) {
      out = v.unsigned_value;
      return true;
    }
    if (v.kind == JsonValue::Kind::Unsigned || v.kind == JsonValue::Kind::Signed) {
      return fail(json::invalid_value(describe(v), expected), v.end);
    }
    return fail(json::invalid_type(describe(v), expected), v.end);
  }
  // Any JSON number is accepted. Integers are converted to double, so an integer above 2^53 may
  // round.
  bool read_f64(const JsonValue& v, double& out) {
    switch (v.kind) {
      case JsonValue::Kind::Unsigned: out = static_cast<double>(v.unsigned_value); return true;
      case JsonValue::Kind::Signed: out = static_cast<double>(v.signed_value); return true;
      case JsonValue::Kind::Float: out = v.float_value; return true;
      default: return fail(json::invalid_type(describe(v), "f64"), v.end);
    }
  }

  // Turns a value into the phrase used in type and value errors; the final return is reached only
  // by a kind outside the enumeration.
  static std::string describe(const JsonValue& v) {
    switch (v.kind) {
      case JsonValue::Kind::Null: return json::kDescribeNull;
      case JsonValue::Kind::Boolean: return json::describe_boolean(v.boolean);
      case JsonValue::Kind::Unsigned: return json::describe_unsigned(v.unsigned_value);
      case JsonValue::Kind::Signed: return json::describe_signed(v.signed_value);
      case JsonValue::Kind::Float: return json::describe_float(v.text);
      case JsonValue::Kind::String: return json::describe_string(v.text);
      case JsonValue::Kind::Object: return json::kDescribeObject;
      case JsonValue::Kind::Array: return json::kDescribeArray;
    }
    return "value";
  }

  // Only the first failure is kept: callers return false at once, so the message naming the first
  // cause is never overwritten by a later one.
  bool fail(std::string message, std::size_t at) {
    if (!error_) {
      error_ = std::move(message) + " at " + json::line_and_column(text_, at);
    }
    return false;
  }

  const std::string& text_;
  std::optional<std::string> error_;
};

}  // namespace

// Checks the raw area as UTF-8 first, trims Unicode white space around the JSON, parses it into
// the position tree, then reads the tree into the typed header. Positions in errors are counted
// within the trimmed text, not the raw area.
Result<SnapshotHeader> parse_snapshot_header(std::span<const std::byte> area) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(area.data()), area.size());
  if (std::string problem = utf8_problem({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      !problem.empty()) {
    return CallError::generic("Street snapshot header is not UTF-8: " + problem);
  }
  const std::string text = trim_white_space(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  TreeBuilder builder(text);
  // Syntax errors come back from parse_events already worded; the typed read runs only on a
  // complete tree.
  if (auto error = json::parse_events(builder)) {
    return CallError::generic("Street snapshot header is invalid: " + *error);
  }
  SnapshotHeader header;
  if (auto error = HeaderReader(text).read(builder.root(), header)) {
    return CallError::generic("Street snapshot header is invalid: " + *error);
  }
  return header;
}

}  // namespace kesu::street
