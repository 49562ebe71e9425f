/*
 * Decodes the terminal access JSON from the parser's events one at a time, with no document tree:
 * FileDecoder tracks the nesting depth and which of the ten fields the current value belongs to,
 * by the last key in object form or by position in array form. Scalars at depth 1 set the schema
 * version or a count, and elements at depth 2 are appended directly to the matching column.
 * Members that are not fields are skipped by depth counting alone. Completeness is checked when
 * the record closes: all ten keys seen, or exactly ten elements. decode runs the parse and returns
 * the first error text or the filled record.
 */
#include "access/terminal_access_file.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "json/strict_json.h"

namespace kesu::access {
namespace {

namespace sj = json;

// Names the record in type and length errors.
constexpr const char* kRecord = "struct TerminalAccessFile";

enum class FieldKind : std::uint8_t { String, Count, Numbers, Integers };

struct Field {
  const char* name;
  FieldKind kind;
};

// The order is part of the format: the array form takes values by this position, and the index
// checks below (1 for the node count, 3 and 4 for coordinates, 5 to 7 for integer columns) depend
// on it.
constexpr std::array<Field, 10> kFields{{
    {"schemaVersion", FieldKind::String},
    {"publicNodeCount", FieldKind::Count},
    {"publicEdgeCount", FieldKind::Count},
    {"nodeLons", FieldKind::Numbers},
    {"nodeLats", FieldKind::Numbers},
    {"publicNodes", FieldKind::Integers},
    {"edgeSources", FieldKind::Integers},
    {"edgeTargets", FieldKind::Integers},
    {"edgeDistancesM", FieldKind::Numbers},
    {"boundaryComponents", FieldKind::Integers},
}};

constexpr int kNoField = -1;

// One scalar event of the parser.
struct Scalar {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String };
  explicit Scalar(Kind k) : kind(k) {}

  Kind kind;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  bool boolean = false;
  std::string_view text;  // a string, or a float's literal

  std::string describe() const {
    switch (kind) {
      case Kind::Null:
        return sj::kDescribeNull;
      case Kind::Boolean:
        return sj::describe_boolean(boolean);
      case Kind::Unsigned:
        return sj::describe_unsigned(unsigned_value);
      case Kind::Signed:
        return sj::describe_signed(signed_value);
      case Kind::Float:
        return sj::describe_float(text);
      case Kind::String:
        return sj::describe_string(text);
    }
    // Reached only if kind holds a value outside the enum.
    return "value";
  }
  // The integer value when the scalar is a JSON integer that is not negative ("-0" is 0).
  std::optional<std::uint64_t> natural() const {
    if (kind == Kind::Unsigned) return unsigned_value;
    if (kind == Kind::Signed && signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return std::nullopt;
  }
};

// Depth 0 is outside the record, 1 inside it (its members or elements), 2 inside one of its
// arrays. A member that is not one of the ten is skipped whatever it holds.
class FileDecoder final : public sj::EventHandler {
 public:
  explicit FileDecoder(std::string_view text) : EventHandler(text) {}
  // The text is either given whole or pulled piece by piece as the parser needs it.
  explicit FileDecoder(sj::ParseText& text) : EventHandler(text) {}

  TerminalAccessFile file;

  bool null() override { return scalar(Scalar(Scalar::Kind::Null)); }
  bool boolean(bool value) override {
    Scalar s(Scalar::Kind::Boolean);
    s.boolean = value;
    return scalar(s);
  }
  bool number_integer(number_integer_t value) override {
    Scalar s(Scalar::Kind::Signed);
    s.signed_value = value;
    return scalar(s);
  }
  bool number_unsigned(number_unsigned_t value) override {
    Scalar s(Scalar::Kind::Unsigned);
    s.unsigned_value = value;
    return scalar(s);
  }
  bool number_float(number_float_t value, const string_t& literal) override {
    Scalar s(Scalar::Kind::Float);
    s.float_value = value;
    s.text = literal;
    return scalar(s);
  }
  bool string(string_t& value) override {
    Scalar s(Scalar::Kind::String);
    s.text = value;
    return scalar(s);
  }
  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Keys inside a skipped value are ignored. Otherwise next_field_ is reset first, so an unknown
    // key leaves no field and its value is skipped.
    if (skip_from_ != 0) return true;
    next_field_ = kNoField;
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (name == kFields[f].name) {
        if (seen_[f]) return fail(sj::duplicate_field(kFields[f].name));
        seen_[f] = true;
        next_field_ = static_cast<int>(f);
      }
    }
    return true;
  }

 private:
  // The field whose value starts now at depth 1: named by the last key, or by position.
  int take_field() {
    // Object form consumes the key's field, so each key names exactly one value.
    if (object_form_) return std::exchange(next_field_, kNoField);
    // Array form counts every value, including any past the tenth; those are skipped here and the
    // count makes close report the wrong length.
    const std::size_t index = elements_++;
    return index < kFields.size() ? static_cast<int>(index) : kNoField;
  }

  bool scalar(const Scalar& s) {
    if (skip_from_ != 0) return true;
    // A bare scalar at the top is not the record.
    if (depth_ == 0) return fail(sj::invalid_type(s.describe(), kRecord));
    if (depth_ == 2) return element(s);
    const int f = take_field();
    if (f == kNoField) return true;
    switch (kFields[f].kind) {
      case FieldKind::String:
        if (s.kind != Scalar::Kind::String) return fail(sj::invalid_type(s.describe(), "a string"));
        file.schema_version = std::string(s.text);
        return true;
      case FieldKind::Count: {
        auto value = s.natural();
        // A negative integer is a wrong value for u64; any other kind is a wrong type.
        if (!value)
          return fail(s.kind == Scalar::Kind::Signed ? sj::invalid_value(s.describe(), "u64")
                                                     : sj::invalid_type(s.describe(), "u64"));
        (f == 1 ? file.public_node_count : file.public_edge_count) = *value;
        return true;
      }
      default:
        // One of the array fields got a scalar.
        return fail(sj::invalid_type(s.describe(), "a sequence"));
    }
  }

  // One element of the array field `field_`.
  bool element(const Scalar& s) {
    // Number columns accept integers as well as floats; a large u64 may round when converted to
    // double.
    if (kFields[field_].kind == FieldKind::Numbers) {
      double value;
      switch (s.kind) {
        case Scalar::Kind::Unsigned:
          value = static_cast<double>(s.unsigned_value);
          break;
        case Scalar::Kind::Signed:
          value = static_cast<double>(s.signed_value);
          break;
        case Scalar::Kind::Float:
          value = s.float_value;
          break;
        default:
          return fail(sj::invalid_type(s.describe(), "f64"));
      }
      numbers(field_).push_back(value);
      return true;
    }
    auto value = s.natural();
    // Integer columns accept 0 to 4294967295. Example: 4294967296 and -1 fail as invalid values,
    // and 1.5 fails as an invalid type.
    if (value && *value <= std::numeric_limits<std::uint32_t>::max()) {
      integers(field_).push_back(static_cast<std::uint32_t>(*value));
      return true;
    }
    const bool integer = s.kind == Scalar::Kind::Unsigned || s.kind == Scalar::Kind::Signed;
    return fail(integer ? sj::invalid_value(s.describe(), "u32") : sj::invalid_type(s.describe(), "u32"));
  }

  bool open(bool array) {
    const char* found = array ? sj::kDescribeArray : sj::kDescribeObject;
    if (skip_from_ != 0) {
      ++depth_;
      return true;
    }
    // The first container decides the record's form: an object is keyed, an array positional.
    if (depth_ == 0) {
      object_form_ = !array;
      depth_ = 1;
      return true;
    }
    // Array fields hold only scalars; a nested container fails with the element type expected.
    if (depth_ == 2) {
      return fail(sj::invalid_type(found, kFields[field_].kind == FieldKind::Numbers ? "f64" : "u32"));
    }
    const int f = take_field();
    if (f == kNoField) {
      // skip_from_ is the depth before the skipped value opened, which is at least 1, so 0 can
      // mean no skip. Example: an unknown member object opens at depth 1 and goes to 2, a nested
      // array goes to 3 and back to 2, and the object's close returns to 1, ending the skip.
      skip_from_ = depth_;
      ++depth_;
      return true;
    }
    switch (kFields[f].kind) {
      case FieldKind::String:
        return fail(sj::invalid_type(found, "a string"));
      case FieldKind::Count:
        return fail(sj::invalid_type(found, "u64"));
      default:
        // A field that wants a sequence accepts an array but not an object.
        if (!array) return fail(sj::invalid_type(found, "a sequence"));
        field_ = f;
        depth_ = 2;
        return true;
    }
  }

  bool close() {
    --depth_;
    if (skip_from_ != 0) {
      if (depth_ == skip_from_) skip_from_ = 0;
      return true;
    }
    // Back at depth 1 after an array field; field_ goes stale but is only read at depth 2.
    if (depth_ != 0) return true;  // an array field ends
    if (!object_form_) {
      // Array form must hold exactly ten values.
      return elements_ == kFields.size() ? true : fail(sj::invalid_length(elements_, kRecord, kFields.size()));
    }
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      // Object form must hold all ten keys; the first one missing is reported.
      if (!seen_[f]) return fail(sj::missing_field(kFields[f].name));
    }
    return true;
  }

  std::vector<double>& numbers(int f) {
    // Field 8, edgeDistancesM, is the remaining number column.
    return f == 3 ? file.node_lons : f == 4 ? file.node_lats : file.edge_distances_m;
  }
  std::vector<std::uint32_t>& integers(int f) {
    switch (f) {
      case 5:
        return file.public_nodes;
      case 6:
        return file.edge_sources;
      case 7:
        return file.edge_targets;
      default:
        // Field 9, boundaryComponents, is the remaining integer column.
        return file.boundary_components;
    }
  }

  std::size_t depth_ = 0;
  std::size_t skip_from_ = 0;  // non-zero: skipping a value that opened at this depth
  bool object_form_ = true;
  // Which fields a key has named so far, used both to refuse duplicate keys and to report missing
  // ones.
  std::array<bool, kFields.size()> seen_{};
  int next_field_ = kNoField;
  int field_ = kNoField;      // the array field being read at depth 2
  std::size_t elements_ = 0;  // values of the array form so far
};

Result<TerminalAccessFile> decode(FileDecoder& decoder) {
  // The parse reports at most one error, the first; the record is returned only when there is
  // none.
  if (auto error = sj::parse_events(decoder)) {
    return CallError::generic(std::move(*error));
  }
  return std::move(decoder.file);
}

}  // namespace

Result<TerminalAccessFile> parse_terminal_access_file(std::string_view text) {
  FileDecoder decoder(text);
  return decode(decoder);
}

Result<TerminalAccessFile> parse_terminal_access_file(json::ParseText& text) {
  FileDecoder decoder(text);
  return decode(decoder);
}

}  // namespace kesu::access
