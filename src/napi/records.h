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

template <class T>
struct Reader;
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
    if (!present(name, value)) return *this;
    T item{};
    store(name, Reader<T>::read(env_, value), item);
    if (ok()) out = std::move(item);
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
struct NumberArray {  // a plain Array of numbers over the moved vector, copied in one loop when long
  std::vector<double> values;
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
Result<napi_value> write_value(napi_env env, const SignedColumn& column);
Result<napi_value> write_value(napi_env env, TypedArrayOf<std::uint8_t>&& column);
Result<napi_value> write_value(napi_env env, TypedArrayOf<std::uint32_t>&& column);
Result<napi_value> write_value(napi_env env, TypedArrayOf<double>&& column);
Result<napi_value> write_value(napi_env env, NumberArray&& column);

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
class ObjectWriter {
 public:
  explicit ObjectWriter(napi_env env) : env_(env) {}

  template <class T>
  ObjectWriter& required(const char* name, T&& value) {
    if (!error_) add(required_, name, write_value(env_, std::forward<T>(value)));
    return *this;
  }

  template <class T>
  ObjectWriter& optional(const char* name, const std::optional<T>& value) {
    if (!error_ && value.has_value()) add(optional_, name, write_value(env_, *value));
    return *this;
  }

  Result<napi_value> finish();

 private:
  void add(std::vector<std::pair<const char*, napi_value>>& list, const char* name, Result<napi_value>&& v) {
    if (!v.ok()) {
      error_ = std::move(v).error();
      return;
    }
    list.emplace_back(name, v.value());
  }

  napi_env env_;
  std::vector<std::pair<const char*, napi_value>> required_;
  std::vector<std::pair<const char*, napi_value>> optional_;
  std::optional<CallError> error_;
};

}  // namespace kesu::napi
