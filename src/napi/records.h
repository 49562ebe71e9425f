// Record conversion: JavaScript objects into native records field by field, and native
// results back into fresh JavaScript objects. One generic reader and one writer, driven
// by the field lists that each binding spells out in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/column.h"
#include "napi/frame.h"

namespace kesu::napi {

// ---- reading -------------------------------------------------------------------------

Result<std::uint8_t> read_u8(napi_env env, napi_value value);
Result<std::uint32_t> read_u32(napi_env env, napi_value value);
Result<std::int32_t> read_i32(napi_env env, napi_value value);
Result<double> read_f64(napi_env env, napi_value value);
Result<bool> read_bool(napi_env env, napi_value value);
Result<std::string> read_string(napi_env env, napi_value value);

// Typed arrays are borrowed in place: the column holds a reference that keeps the
// JavaScript array alive for as long as the column (or any copy of it) lives, and the call's
// BorrowLedger tests it again before use. An array over a SharedArrayBuffer is copied once
// instead (another thread may write it at any time), and the column owns the copy.
Result<Column<std::uint8_t>> read_uint8_typed_array(napi_env env, napi_value value);
Result<Column<std::uint32_t>> read_uint32_typed_array(napi_env env, napi_value value);
Result<Column<double>> read_float64_typed_array(napi_env env, napi_value value);

// A count that the kernel checks against a range of its own (`maximumBoardings`, 1 to 32), read
// as a u32 field. The host's 32-bit conversion would carry 4294967297 to 1, -4294967294 to 2
// and 1.5 to 1, into the range; a number that is not exactly a whole number from 0 to
// 4294967295 reads as 4294967295 instead, above every such range, so that the range's own
// check refuses it with its own message, in its own turn among the query's checks.
struct WholeCount {
  std::uint32_t value = 0;
};
Result<WholeCount> read_whole_count(napi_env env, napi_value value);

template <class T>
struct Reader;
template <>
struct Reader<WholeCount> {
  static Result<WholeCount> read(napi_env env, napi_value v) { return read_whole_count(env, v); }
};
template <>
struct Reader<std::uint8_t> {
  static Result<std::uint8_t> read(napi_env env, napi_value v) { return read_u8(env, v); }
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(napi_env env, napi_value v) { return read_u32(env, v); }
};
template <>
struct Reader<std::int32_t> {
  static Result<std::int32_t> read(napi_env env, napi_value v) { return read_i32(env, v); }
};
template <>
struct Reader<double> {
  static Result<double> read(napi_env env, napi_value v) { return read_f64(env, v); }
};
template <>
struct Reader<bool> {
  static Result<bool> read(napi_env env, napi_value v) { return read_bool(env, v); }
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(napi_env env, napi_value v) { return read_string(env, v); }
};
template <>
struct Reader<Column<std::uint8_t>> {
  static Result<Column<std::uint8_t>> read(napi_env env, napi_value v) { return read_uint8_typed_array(env, v); }
};
template <>
struct Reader<Column<std::uint32_t>> {
  static Result<Column<std::uint32_t>> read(napi_env env, napi_value v) { return read_uint32_typed_array(env, v); }
};
template <>
struct Reader<Column<double>> {
  static Result<Column<double>> read(napi_env env, napi_value v) { return read_float64_typed_array(env, v); }
};

Result<std::uint32_t> read_array_length(napi_env env, napi_value value);
Result<napi_value> read_array_element(napi_env env, napi_value array, std::uint32_t index);

// A plain JavaScript Array copied element by element.
template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(napi_env env, napi_value value) {
    auto length = read_array_length(env, value);
    if (!length.ok()) return std::move(length).error();
    std::vector<T> out;
    out.reserve(length.value());
    for (std::uint32_t i = 0; i < length.value(); ++i) {
      auto element = read_array_element(env, value, i);
      if (!element.ok()) return std::move(element).error();
      auto item = Reader<T>::read(env, element.value());
      if (!item.ok()) return std::move(item).error();
      out.push_back(std::move(item).value());
    }
    return out;
  }
};

// The frame's own readers fail on undefined without running host code or keeping anything,
// so a field of those is read first and tested for presence only when the read fails: one
// Node-API call less per field. Other readers (nested records) test presence first.
template <class T>
struct fused_presence : std::bool_constant<std::is_arithmetic_v<T> || std::is_same_v<T, std::string>> {};
template <class T>
struct fused_presence<std::vector<T>> : std::true_type {};
template <class T>
struct fused_presence<Column<T>> : std::true_type {};
template <>
struct fused_presence<WholeCount> : std::true_type {};

// Reads the fields of one record in declared order; the first failure sticks and every
// later field is skipped. `finish` also tests every typed array borrowed while the record was
// read (nested records included), since a getter of a later field may have detached one.
class RecordReader {
 public:
  RecordReader(napi_env env, napi_value object, const char* record_name)
      : env_(env), object_(object), record_(record_name) {
    if (BorrowLedger::current() == nullptr) own_ledger_.emplace();
    ledger_ = BorrowLedger::current();
    ledger_mark_ = ledger_->size();
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  template <class T>
  RecordReader& field(const char* name, T& out) {
    napi_value value = nullptr;
    if constexpr (fused_presence<T>::value) {
      if (!lookup(name, value)) return *this;
      auto read = Reader<T>::read(env_, value);
      if (read.ok()) {
        out = std::move(read).value();
      } else if (const auto state = presence(value); state == Presence::Absent) {
        error_ = CallError::invalid_arg(format("Missing field `{}`", name));
      } else if (state == Presence::Present) {
        store(name, std::move(read), out);
      }
      return *this;
    }
    if (!present(name, value)) {
      if (ok()) error_ = CallError::invalid_arg(format("Missing field `{}`", name));
      return *this;
    }
    store(name, Reader<T>::read(env_, value), out);
    return *this;
  }

  template <class T>
  RecordReader& field(const char* name, std::optional<T>& out) {
    napi_value value = nullptr;
    if constexpr (fused_presence<T>::value) {
      if (!lookup(name, value)) return *this;
      auto read = Reader<T>::read(env_, value);
      if (read.ok()) {
        out = std::move(read).value();
      } else if (presence(value) == Presence::Present) {
        T item{};
        store(name, std::move(read), item);
      }
      return *this;
    }
    if (!present(name, value)) return *this;
    T item{};
    store(name, Reader<T>::read(env_, value), item);
    if (ok()) out = std::move(item);
    return *this;
  }

  // An optional count field read as read_whole_count reads it.
  RecordReader& whole_count(const char* name, std::optional<std::uint32_t>& out) {
    std::optional<WholeCount> count;
    field(name, count);
    if (count) out = count->value;
    return *this;
  }

  bool ok() const { return !error_.has_value(); }
  // The record read, or the first failure.
  template <class Record>
  Result<Record> finish(Record&& record) {
    if (error_) return std::move(*error_);
    if (auto fresh = ledger_->check_since(ledger_mark_); !fresh.ok()) return std::move(fresh).error();
    return std::forward<Record>(record);
  }

 private:
  // False when the field is absent or an earlier field failed.
  bool present(const char* name, napi_value& value);
  // The property's value; false when an earlier field failed or the property can not be read.
  bool lookup(const char* name, napi_value& value);
  // Whether a value read as a field counts as present (anything but undefined); Failed when
  // the host can not tell, which ends the record.
  enum class Presence { Absent, Present, Failed };
  Presence presence(napi_value value);


  template <class T>
  void store(const char* name, Result<T>&& result, T& out) {
    if (!result.ok()) {
      const CallError& e = result.error();
      error_ = CallError{e.status, e.message + " on " + record_ + "." + name};
      return;
    }
    out = std::move(result).value();
  }

  napi_env env_;
  napi_value object_;
  std::string record_;
  std::optional<CallError> error_;
  std::optional<BorrowLedger> own_ledger_;  // only when no call road opened one
  BorrowLedger* ledger_ = nullptr;          // where this record's typed arrays are entered
  std::size_t ledger_mark_ = 0;             // the first entry this record borrowed
};

// ---- writing -------------------------------------------------------------------------

// Wrappers that choose how a native vector crosses the boundary.
template <class T>
struct TypedArrayOf {  // a Uint8Array / Uint32Array / Float64Array over the moved vector
  std::vector<T> values;
};
struct SignedColumn {  // a plain Array of u32 values written as signed 32-bit numbers
  const std::vector<std::uint32_t>& values;
};

Result<napi_value> write_value(napi_env env, std::uint32_t value);
Result<napi_value> write_value(napi_env env, std::int32_t value);
Result<napi_value> write_value(napi_env env, double value);
Result<napi_value> write_value(napi_env env, bool value);
Result<napi_value> write_value(napi_env env, const std::string& value);
Result<napi_value> write_value(napi_env env, const char* value);
Result<napi_value> write_value(napi_env env, napi_value value);
Result<napi_value> write_null(napi_env env);
Result<napi_value> write_undefined(napi_env env);
Result<napi_value> write_value(napi_env env, const SignedColumn& column);
Result<napi_value> write_value(napi_env env, TypedArrayOf<std::uint8_t>&& column);
Result<napi_value> write_value(napi_env env, TypedArrayOf<std::uint32_t>&& column);
Result<napi_value> write_value(napi_env env, TypedArrayOf<double>&& column);

Result<napi_value> create_array(napi_env env, std::size_t length);
Result<void> set_array_element(napi_env env, napi_value array, std::uint32_t index, napi_value value);

template <class T>
Result<napi_value> write_value(napi_env env, const std::vector<T>& values) {
  auto array = create_array(env, values.size());
  if (!array.ok()) return array;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto item = write_value(env, static_cast<const T&>(values[i]));
    if (!item.ok()) return item;
    if (auto set = set_array_element(env, array.value(), std::uint32_t(i), item.value()); !set.ok()) {
      return std::move(set).error();
    }
  }
  return array;
}

// Builds one result object: required fields are defined together when the object is
// made, present optional fields are added after them, absent ones are left out.
//
// Numbers, booleans and plain arrays of numbers are not turned into JavaScript values one
// Node-API call at a time: they are packed into one Float64Array and a small JavaScript
// function made for the record's shape (its field names, kinds and presence rules, compiled
// once per environment) builds the object from it: an object literal for the required fields
// and plain assignments for the present optional ones, which is exactly what
// napi_define_properties and napi_set_named_property do. Other values (strings, typed arrays,
// nested objects) are made natively and handed over as they are. Where no builder can be made,
// the object is made natively, field by field.
class ObjectWriter {
 public:
  explicit ObjectWriter(napi_env env) : env_(env) {
    shape_.reserve(32);
    numbers_.reserve(96);
  }

  template <class T>
  ObjectWriter& required(const char* name, T&& value) {
    if (error_) return *this;
    shape_.push_back({name, kind_of<T>(), false});
    put(std::forward<T>(value));
    return *this;
  }

  template <class T>
  ObjectWriter& optional(const char* name, const std::optional<T>& value) {
    if (error_) return *this;
    shape_.push_back({name, kind_of<T>(), true});
    numbers_.push_back(value.has_value() ? 1 : 0);
    if (value.has_value()) {
      put(*value);
    } else if (kind_of<T>() == Kind::Value) {
      values_.push_back(nullptr);  // undefined, filled in by finish
    }
    return *this;
  }

  Result<napi_value> finish();

  // How a field crosses: the packed kinds carry their values in the Float64Array, in the
  // order the fields were given (an optional field first carries 1 when present, else 0).
  enum class Kind : std::uint8_t { Boolean, Unsigned, Signed, Double, UnsignedArray, SignedArray, DoubleArray, Value };
  struct Field {
    const char* name;
    Kind kind;
    bool optional;
    bool operator==(const Field&) const = default;
  };

 private:
  template <class T>
  static constexpr Kind kind_of() {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, bool>) return Kind::Boolean;
    if constexpr (std::is_same_v<V, std::uint32_t>) return Kind::Unsigned;
    if constexpr (std::is_same_v<V, std::int32_t>) return Kind::Signed;
    if constexpr (std::is_same_v<V, double>) return Kind::Double;
    if constexpr (std::is_same_v<V, std::vector<std::uint32_t>>) return Kind::UnsignedArray;
    if constexpr (std::is_same_v<V, std::vector<double>>) return Kind::DoubleArray;
    if constexpr (std::is_same_v<V, SignedColumn>) return Kind::SignedArray;
    return Kind::Value;
  }

  template <class T>
  void put(T&& value) {
    if constexpr (kind_of<T>() == Kind::Boolean) {
      numbers_.push_back(value ? 1.0 : 0.0);
    } else if constexpr (kind_of<T>() == Kind::Unsigned || kind_of<T>() == Kind::Signed ||
                         kind_of<T>() == Kind::Double) {
      numbers_.push_back(double(value));
    } else if constexpr (kind_of<T>() == Kind::SignedArray) {
      numbers_.push_back(double(value.values.size()));
      for (std::uint32_t v : value.values) numbers_.push_back(double(std::int32_t(v)));
    } else if constexpr (kind_of<T>() == Kind::UnsignedArray || kind_of<T>() == Kind::DoubleArray) {
      numbers_.push_back(double(value.size()));
      for (const auto& v : value) numbers_.push_back(double(v));
    } else {
      static_assert(kind_of<T>() == Kind::Value);
      auto written = write_value(env_, std::forward<T>(value));
      if (!written.ok()) {
        error_ = std::move(written).error();
        return;
      }
      values_.push_back(written.value());
    }
  }
  Result<napi_value> finish_natively();

  napi_env env_;
  std::vector<Field> shape_;
  std::vector<double> numbers_;
  std::vector<napi_value> values_;
  std::optional<CallError> error_;
};

// The record builders compiled for one environment, kept with the module's data (module.cpp
// makes them on first use and deletes them with the environment).
class RecordBuilders;
RecordBuilders* record_builders(napi_env env);
RecordBuilders* new_record_builders();
void delete_record_builders(napi_env env, RecordBuilders* builders);

}  // namespace kesu::napi
