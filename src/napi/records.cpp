// Field readers and result writers shared by every binding.
#include "napi/records.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

namespace kesu::napi {

namespace {

// Names a value's JavaScript type for error messages; Unknown covers both a failed napi_typeof and
// any type the switch does not list.
const char* js_type_name(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_undefined: return "Undefined";
    case napi_null: return "Null";
    case napi_boolean: return "Boolean";
    case napi_number: return "Number";
    case napi_string: return "String";
    case napi_symbol: return "Symbol";
    case napi_object: return "Object";
    case napi_function: return "Function";
    case napi_external: return "External";
    case napi_bigint: return "BigInt";
  }
  return "Unknown";
}

// The text of a string value, or empty when it cannot be read.
std::string plain_string(napi_env env, napi_value value) {
  std::size_t length = 0;
  // The first call, with no buffer, only measures the text in bytes; the second call's length + 1
  // leaves room for the terminator Node-API writes, and resize trims to the bytes actually copied.
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return {};
  std::string text(length, '\0');
  if (napi_get_value_string_utf8(env, value, text.data(), length + 1, &length) != napi_ok) return {};
  text.resize(length);
  return text;
}

// Converts with JavaScript's own string coercion, so 3 becomes "3" and true becomes "true"; any
// failure gives an empty string.
std::string coerced(napi_env env, napi_value value) {
  napi_value text;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return {};
  return plain_string(env, text);
}

// Calls the global JSON.stringify on the value, looked up at call time; any failing step gives an
// empty string.
std::string json_of(napi_env env, napi_value value) {
  napi_value global, json, stringify, text;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &value, &text) != napi_ok) {
    // JSON.stringify throws on cyclic objects and BigInt values; that exception is cleared here so
    // building an error message leaves none pending for the caller.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return {};
  }
  return plain_string(env, text);
}

// How a value that is not a string is shown in the string-conversion message.
std::string render_value(napi_env env, napi_value value) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  switch (type) {
    case napi_boolean:
    case napi_number:
    case napi_bigint:
      // Scalars show their type and coerced text, such as "Number 42"; objects show their JSON, so
      // {a: 1} shows as Object {"a":1}.
      return std::string(js_type_name(env, value)) + " " + coerced(env, value);
    case napi_object:
      return "Object " + json_of(env, value);
    case napi_function: {
      napi_value name_value;
      std::string name;
      if (napi_get_named_property(env, value, "name", &name_value) == napi_ok) name = plain_string(env, name_value);
      // A function whose name is unreadable or empty shows as function anonymous(..) .
      if (name.empty()) name = "anonymous";
      return "function " + name + "(..) ";
    }
    default:
      return js_type_name(env, value);
  }
}

// Builds the shared number message, such as "Expected a number for a signed 32-bit integer, got
// String", keeping the Node-API status.
CallError number_error(napi_env env, napi_status status, napi_value value, const char* kind) {
  return napi_error(status, std::string("Expected a number for ") + kind + ", got " + js_type_name(env, value));
}

}  // namespace

Result<std::uint32_t> read_u32(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  napi_status status = napi_get_value_uint32(env, value, &out);
  // Fails only for a value that is not a number; Node-API truncates other numbers to 32 bits, so
  // 3.7 reads as 3.
  if (status != napi_ok) return number_error(env, status, value, "an unsigned 32-bit integer");
  return out;
}

Result<WholeCount> read_whole_count(napi_env env, napi_value value) {
  auto read = read_u32(env, value);
  if (!read.ok()) return std::move(read).error();
  double exact = 0;
  // The 32-bit read is compared with the exact double: 7 passes as 7, while 3.5 (read as 3) or
  // 2^32 + 1 (read as 1) becomes the largest 32-bit value rather than an error.
  if (napi_get_value_double(env, value, &exact) != napi_ok || exact != double(read.value())) {
    return WholeCount{std::numeric_limits<std::uint32_t>::max()};
  }
  return WholeCount{read.value()};
}

Result<std::uint8_t> read_u8(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  napi_status status = napi_get_value_uint32(env, value, &out);
  if (status != napi_ok) return number_error(env, status, value, "an unsigned 8-bit integer");
  // The 32-bit read comes first, so 300 is reported as not fitting 8 bits, while a non-number gets
  // the shared number message.
  if (out > 255) {
    return CallError::generic("The 32-bit value " + std::to_string(out) + " does not fit an unsigned 8-bit integer");
  }
  return static_cast<std::uint8_t>(out);
}

Result<std::int32_t> read_i32(napi_env env, napi_value value) {
  std::int32_t out = 0;
  napi_status status = napi_get_value_int32(env, value, &out);
  if (status != napi_ok) return number_error(env, status, value, "a signed 32-bit integer");
  return out;
}

Result<double> read_f64(napi_env env, napi_value value) {
  double out = 0;
  napi_status status = napi_get_value_double(env, value, &out);
  if (status != napi_ok) return number_error(env, status, value, "a 64-bit float");
  return out;
}

Result<bool> read_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = napi_get_value_bool(env, value, &out);
  // Node-API does not coerce here, so 0 or "true" fails instead of reading as a boolean.
  if (status != napi_ok) return napi_error(status, "Expected a boolean value");
  return out;
}

Result<std::string> read_string(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status == napi_ok) {
    std::string text(length, '\0');
    status = napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
    if (status == napi_ok) {
      text.resize(length);
      return text;
    }
  }
  // Reached when either call fails; status is the one that failed, and the value is rendered, so
  // 42 gives "got Number 42".
  return napi_error(status, "Expected a string for text, got " + render_value(env, value));
}

// ---- typed arrays ----------------------------------------------------------------------

namespace {

// Gives the element type prefix for the wrong-array-type message, so a Float32Array passed where
// Uint32 is wanted reads "Expected Uint32Array, got Float32Array".
const char* element_type_name(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array: return "Int8";
    case napi_uint8_array: return "Uint8";
    case napi_uint8_clamped_array: return "Uint8Clamped";
    case napi_int16_array: return "Int16";
    case napi_uint16_array: return "Uint16";
    case napi_int32_array: return "Int32";
    case napi_uint32_array: return "Uint32";
    case napi_float32_array: return "Float32";
    case napi_float64_array: return "Float64";
    case napi_bigint64_array: return "BigInt64";
    case napi_biguint64_array: return "BigUint64";
  }
  return "Unknown";
}

// Keeps a borrowed typed array alive and can tell whether the host has since detached or
// resized its buffer. Released on the JavaScript thread when the last column goes.
class TypedArraySource final : public ColumnSource {
 public:
  // Takes over a reference that already holds one count on the array; the destructor drops that
  // count and deletes the reference.
  TypedArraySource(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  ~TypedArraySource() override {
    std::uint32_t count = 0;
    napi_reference_unref(env_, ref_, &count);
    napi_delete_reference(env_, ref_);
  }

  bool still_attached(const void* data, std::size_t length) const override {
    napi_value value;
    // A reference that no longer yields a value counts as detached.
    if (napi_get_reference_value(env_, ref_, &value) != napi_ok || value == nullptr) return false;
    napi_typedarray_type type;
    std::size_t now_length = 0;
    void* now_data = nullptr;
    napi_value buffer;
    std::size_t offset = 0;
    if (napi_get_typedarray_info(env_, value, &type, &now_length, &now_data, &buffer, &offset) != napi_ok) {
      return false;
    }
    // A detached buffer reports no elements, so the length test covers it.
    return now_length == length && (length == 0 || now_data == data);
  }

 private:
  napi_env env_;
  napi_ref ref_;
};

// A typed array over a SharedArrayBuffer (napi_is_arraybuffer answers false for those), whose
// memory another thread may write while we read it.
bool over_shared_memory(napi_env env, napi_value buffer) {
  bool plain = false;
  // True only when the query succeeds and the buffer is not a plain ArrayBuffer; a failed query
  // counts as not shared, so the array is borrowed.
  return napi_is_arraybuffer(env, buffer, &plain) == napi_ok && !plain;
}

// The values of a shared column, copied once: whatever the native side checks later is what
// it uses. Another thread writing meanwhile can only make the copy a different (still
// checked) input, never change it after the checks.
template <class T>
Column<T> copy_of_shared(const void* data, std::size_t length) {
  std::vector<T> values(length);
  // memcpy is skipped for an empty column, where data may be null.
  if (length > 0) std::memcpy(values.data(), data, length * sizeof(T));
  return Column<T>::owned(std::move(values));
}

template <class T>
Result<Column<T>> borrow_typed_array(napi_env env, napi_value value, napi_typedarray_type expected,
                                     const char* expected_message) {
  napi_ref ref = nullptr;
  // The reference, with count 1, is made first so the array stays alive while it is inspected;
  // each early return below must drop it, which the drop lambda does.
  napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) return napi_error(status, "Failed to create reference from TypedArray");
  auto drop = [&] { napi_delete_reference(env, ref); };
  napi_typedarray_type type;
  std::size_t length = 0;
  void* data = nullptr;
  napi_value buffer;
  std::size_t offset = 0;
  status = napi_get_typedarray_info(env, value, &type, &length, &data, &buffer, &offset);
  if (status != napi_ok) {
    drop();
    return napi_error(status, "Get TypedArray info failed");
  }
  // Only the exact element type is accepted, so a Uint8ClampedArray is rejected where a Uint8Array
  // is expected.
  if (type != expected) {
    drop();
    return CallError::invalid_arg(format(expected_message, element_type_name(type)));
  }
  // Shared memory is copied into an owned column, so the reference is no longer needed and is
  // dropped before returning.
  if (over_shared_memory(env, buffer)) {
    drop();
    return copy_of_shared<T>(data, length);
  }
  std::shared_ptr<ColumnSource> source;
  // make_shared can throw; the reference is dropped before rethrowing, since no TypedArraySource
  // took it over.
  try {
    source = std::make_shared<TypedArraySource>(env, ref);
  } catch (...) {
    drop();
    throw;
  }
  // When a borrow ledger is current, it also receives the source with the borrowed pointer and
  // length, the two values still_attached compares.
  if (BorrowLedger* ledger = BorrowLedger::current()) ledger->add(source, data, length);
  // The column reads the host's memory in place and holds the source, so the array stays
  // referenced as long as any column sharing that source lives.
  return Column<T>(static_cast<const T*>(data), length, std::move(source));
}

}  // namespace

// These wrappers fix the expected element type and its message.
Result<Column<std::uint8_t>> read_uint8_typed_array(napi_env env, napi_value value) {
  return borrow_typed_array<std::uint8_t>(env, value, napi_uint8_array, "Expected Uint8Array, got {}Array");
}
Result<Column<std::uint32_t>> read_uint32_typed_array(napi_env env, napi_value value) {
  return borrow_typed_array<std::uint32_t>(env, value, napi_uint32_array, "Expected Uint32Array, got {}Array");
}
Result<Column<double>> read_float64_typed_array(napi_env env, napi_value value) {
  return borrow_typed_array<double>(env, value, napi_float64_array, "Expected Float64Array, got {}Array");
}

// ---- arrays and records -----------------------------------------------------------------

Result<std::uint32_t> read_array_length(napi_env env, napi_value value) {
  std::uint32_t length = 0;
  napi_status status = napi_get_array_length(env, value, &length);
  if (status != napi_ok) return napi_error(status, "Failed to get Array length");
  return length;
}

Result<napi_value> read_array_element(napi_env env, napi_value array, std::uint32_t index) {
  napi_value element;
  napi_status status = napi_get_element(env, array, index, &element);
  // The index is part of the message so the failing element can be found.
  if (status != napi_ok) return napi_error(status, format("Failed to get element with index `{}`", std::to_string(index)));
  return element;
}

bool RecordReader::lookup(const char* name, napi_value& value) {
  // Once the reader holds an error, every later lookup returns false without touching the object,
  // so error_ keeps the first failure.
  if (!ok()) return false;
  napi_status status = napi_get_named_property(env_, object_, name, &value);
  if (status != napi_ok) {
    error_ = napi_error(status, "Failed to get property");
    return false;
  }
  return true;
}

RecordReader::Presence RecordReader::presence(napi_value value) {
  napi_valuetype type;
  napi_status status = napi_typeof(env_, value, &type);
  if (status != napi_ok) {
    error_ = napi_error(status, "");
    return Presence::Failed;
  }
  // Only undefined, including a property that does not exist, counts as absent; null counts as
  // present.
  return type == napi_undefined ? Presence::Absent : Presence::Present;
}

// False for a failed lookup, a failed type query or an absent value; only the two failures set
// error_, so callers tell absence from failure by ok().
bool RecordReader::present(const char* name, napi_value& value) {
  return lookup(name, value) && presence(value) == Presence::Present;
}

// ---- writing ---------------------------------------------------------------------------

Result<napi_value> write_value(napi_env env, std::uint32_t value) {
  napi_value out;
  napi_status status = napi_create_uint32(env, value, &out);
  if (status != napi_ok) return napi_error(status, "Failed to create a number from an unsigned 32-bit integer");
  return out;
}

Result<napi_value> write_value(napi_env env, std::int32_t value) {
  napi_value out;
  napi_status status = napi_create_int32(env, value, &out);
  if (status != napi_ok) return napi_error(status, "Failed to create a number from a signed 32-bit integer");
  return out;
}

Result<napi_value> write_value(napi_env env, double value) {
  napi_value out;
  napi_status status = napi_create_double(env, value, &out);
  if (status != napi_ok) return napi_error(status, "Failed to create a number from a 64-bit float");
  return out;
}

Result<napi_value> write_value(napi_env env, bool value) {
  napi_value out;
  napi_status status = napi_get_boolean(env, value, &out);
  if (status != napi_ok) return napi_error(status, "Failed to create a boolean");
  return out;
}

Result<napi_value> write_value(napi_env env, const std::string& value) {
  napi_value out;
  napi_status status = napi_create_string_utf8(env, value.data(), value.size(), &out);
  if (status != napi_ok) return napi_error(status, "Failed to create a string from text");
  return out;
}

Result<napi_value> write_value(napi_env env, const char* value) { return write_value(env, std::string(value)); }

Result<napi_value> write_value(napi_env, napi_value value) { return value; }

Result<napi_value> write_null(napi_env env) {
  napi_value out;
  napi_status status = napi_get_null(env, &out);
  if (status != napi_ok) return napi_error(status, "Failed to get null");
  return out;
}

Result<napi_value> write_undefined(napi_env env) {
  napi_value out;
  napi_status status = napi_get_undefined(env, &out);
  if (status != napi_ok) return napi_error(status, "Failed to get undefined");
  return out;
}

Result<napi_value> create_array(napi_env env, std::size_t length) {
  napi_value array;
  napi_status status = napi_create_array_with_length(env, length, &array);
  if (status != napi_ok) return napi_error(status, "Failed to create napi Array");
  return array;
}

Result<void> set_array_element(napi_env env, napi_value array, std::uint32_t index, napi_value value) {
  napi_status status = napi_set_element(env, array, index, value);
  if (status != napi_ok) return napi_error(status, format("Failed to set element with index `{}`", std::to_string(index)));
  return {};
}

Result<napi_value> write_value(napi_env env, const SignedColumn& column) {
  auto array = create_array(env, column.values.size());
  if (!array.ok()) return array;
  for (std::size_t i = 0; i < column.values.size(); ++i) {
    // Each value is narrowed to int32 before writing; the column is written as a plain array, one
    // Node-API call per element.
    auto item = write_value(env, static_cast<std::int32_t>(column.values[i]));
    if (!item.ok()) return item;
    if (auto set = set_array_element(env, array.value(), std::uint32_t(i), item.value()); !set.ok()) {
      return std::move(set).error();
    }
  }
  return array;
}

namespace {

// Finalizer for external buffers: the hint is the heap vector whose data backs the buffer, so
// deleting it frees that memory.
template <class T>
void free_vector(napi_env, void*, void* hint) {
  delete static_cast<std::vector<T>*>(hint);
}

// Hands the vector's memory to JavaScript without copying where the host allows it.
template <class T>
Result<napi_value> write_typed_array(napi_env env, std::vector<T>&& values, napi_typedarray_type type) {
  const std::size_t count = values.size();
  const std::size_t bytes = count * sizeof(T);
  napi_value buffer;
  // With nothing to hand over, a plain zero-length buffer is made and values is left untouched.
  if (count == 0) {
    void* data = nullptr;
    napi_status status = napi_create_arraybuffer(env, 0, &data, &buffer);
    if (status != napi_ok) return napi_error(status, "Create external arraybuffer failed");
  } else {
    // The vector moves to the heap so its data outlives this call; on success the finalizer owns
    // it.
    auto* owned = new std::vector<T>(std::move(values));
    napi_status status =
        napi_create_external_arraybuffer(env, owned->data(), bytes, free_vector<T>, owned, &buffer);
    // Hosts that forbid external buffers get a copy in a fresh buffer, and the heap vector is
    // freed either way.
    if (status == napi_no_external_buffers_allowed) {
      void* data = nullptr;
      status = napi_create_arraybuffer(env, bytes, &data, &buffer);
      if (status == napi_ok) std::memcpy(data, owned->data(), bytes);
      delete owned;
    } else if (status != napi_ok) {
      // On any other failure nothing owns the vector, so it is freed here.
      delete owned;
    }
    if (status != napi_ok) return napi_error(status, "Create external arraybuffer failed");
  }
  napi_value array;
  // The typed array covers the whole buffer from offset 0 with count elements.
  napi_status status = napi_create_typedarray(env, type, count, buffer, 0, &array);
  if (status != napi_ok) return napi_error(status, "Create TypedArray failed");
  return array;
}

}  // namespace

Result<napi_value> write_value(napi_env env, TypedArrayOf<std::uint8_t>&& column) {
  return write_typed_array(env, std::move(column.values), napi_uint8_array);
}
Result<napi_value> write_value(napi_env env, TypedArrayOf<std::uint32_t>&& column) {
  return write_typed_array(env, std::move(column.values), napi_uint32_array);
}
Result<napi_value> write_value(napi_env env, TypedArrayOf<double>&& column) {
  return write_typed_array(env, std::move(column.values), napi_float64_array);
}

// ---- record builders ---------------------------------------------------------------------

class RecordBuilders {
 public:
  // The builder of records of `shape`, made on first use; null when none can be made.
  napi_value get(napi_env env, const std::vector<ObjectWriter::Field>& shape) {
    // The key mixes each field's name pointer, kind and optional flag in order; it only picks a
    // bucket, since entries inside one are still compared by full shape.
    std::uint64_t key = 0xcbf29ce484222325ull;
    for (const ObjectWriter::Field& field : shape) {
      key = (key ^ std::uint64_t(reinterpret_cast<std::uintptr_t>(field.name))) * 0x100000001b3ull;
      key = (key ^ (std::uint64_t(field.kind) << 1 | field.optional)) * 0x100000001b3ull;
    }
    std::vector<Entry>& entries = entries_[key];
    for (const Entry& entry : entries) {
      // A shape whose compile failed is kept with a null reference, so it returns null at once and
      // is not compiled again.
      if (entry.shape == shape) return entry.function ? value_of(env, entry.function) : nullptr;
    }
    // Each distinct shape is compiled once and kept until release.
    entries.push_back({shape, compile(env, shape)});
    return entries.back().function ? value_of(env, entries.back().function) : nullptr;
  }

  // Deletes every stored function reference; it needs the env they were created in, which
  // delete_record_builders passes.
  void release(napi_env env) {
    for (auto& [key, entries] : entries_) {
      for (const Entry& entry : entries) {
        if (entry.function) napi_delete_reference(env, entry.function);
      }
    }
    entries_.clear();
  }

 private:
  struct Entry {
    std::vector<ObjectWriter::Field> shape;
    napi_ref function;
  };

  // Null when the reference cannot be read, which finish treats like a missing builder.
  static napi_value value_of(napi_env env, napi_ref ref) {
    napi_value value = nullptr;
    return napi_get_reference_value(env, ref, &value) == napi_ok ? value : nullptr;
  }

  // The source of a builder: function (n, v0, v1, ...) reading the packed numbers from the
  // Float64Array n and the other values from v0..., in field order. A plain array is made
  // empty and filled element by element, as the Node-API writer fills one, then given its
  // length, which an element a host setter took leaves a hole below. (An array made with its
  // length, as that writer makes it, holds every number that is no small integer as an object
  // of its own: a 1024 x 1024 surface took 24 MiB of the JavaScript heap and its collector's
  // time; one grown from empty holds such numbers as they are, 8 bytes each.) Sloppy mode, as
  // the Node-API calls it stands for: a failed assignment is silently ignored there too.
  static std::string source(const std::vector<ObjectWriter::Field>& shape) {
    using Kind = ObjectWriter::Kind;
    // values collects the extra parameter names, body the reading statements, literal the required
    // properties, and optionals the assignments of optional ones.
    std::string values, body, literal, optionals;
    std::size_t valueCount = 0;
    // Each field consumes numbers in order: a presence flag first when optional, then one number
    // for a scalar, or a length l followed by l elements for an array; a Value field takes the
    // next v parameter instead.
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const ObjectWriter::Field& field = shape[i];
      const std::string t = "t" + std::to_string(i);
      std::string read, fill;
      switch (field.kind) {
        case Kind::Boolean: read = "n[p++] !== 0"; break;
        case Kind::Unsigned:
        case Kind::Signed:
        case Kind::Double: read = "n[p++]"; break;
        case Kind::UnsignedArray:
        case Kind::SignedArray:
        case Kind::DoubleArray: {
          const std::string a = "a" + std::to_string(i);
          // For a field at index 0 holding an array of 2 numbers, the Float64Array holds 2 and
          // then both elements, so the loop reads l = 2 and fills a0[0] and a0[1].
          fill = "var " + a + " = [];\nfor (l = n[p++], i = 0; i < l; i++) " + a + "[i] = n[p++];\n" + a + ".length = l;\n";
          read = a;
          break;
        }
        case Kind::Value:
          read = "v" + std::to_string(valueCount);
          // A Value field gets its parameter whether or not it is optional, so finish_natively
          // skips one value for an absent optional Value as well.
          values += ", v" + std::to_string(valueCount++);
          break;
      }
      // The name is written as a JavaScript string literal, escaping only double quotes and
      // backslashes.
      std::string name = "\"";
      for (const char* at = field.name; *at; ++at) {
        if (*at == '"' || *at == '\\') name += '\\';
        name += *at;
      }
      name += '"';
      // Optional fields are read into their t variable only when the flag is nonzero and are added
      // after the object literal, so required properties come first. For [a: required Unsigned, b:
      // optional Value] the body is var t0 = n[p++]; var f1 = n[p++] !== 0, t1; if (f1) { t1 = v0;
      // } and the object is {"a": t0}, plus o["b"] = t1 when f1.
      if (field.optional) {
        const std::string f = "f" + std::to_string(i);
        body += "var " + f + " = n[p++] !== 0, " + t + ";\nif (" + f + ") {\n" + fill + t + " = " + read + ";\n}\n";
        optionals += "if (" + f + ") o[" + name + "] = " + t + ";\n";
      } else {
        body += fill + "var " + t + " = " + read + ";\n";
        literal += (literal.empty() ? "" : ", ") + name + ": " + t;
      }
    }
    // The parenthesized function expression makes the script's completion value the function
    // itself, which compile keeps.
    return "(function (n" + values + ") {\nvar p = 0, l, i;\n" + body + "var o = {" + literal + "};\n" +
           optionals + "return o;\n})";
  }

  static napi_ref compile(napi_env env, const std::vector<ObjectWriter::Field>& shape) {
    const std::string text = source(shape);
    napi_value script, function;
    napi_ref ref = nullptr;
    // napi_run_script evaluates the text and yields the function; the reference holds it for later
    // calls.
    if (napi_create_string_utf8(env, text.data(), text.size(), &script) != napi_ok ||
        napi_run_script(env, script, &function) != napi_ok || napi_create_reference(env, function, 1, &ref) != napi_ok) {
      // Our own failure: whatever it left pending is not the caller's.
      bool pending = false;
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
      }
      return nullptr;
    }
    return ref;
  }

  std::unordered_map<std::uint64_t, std::vector<Entry>> entries_;
};

// The caller owns the returned builders and frees them with delete_record_builders.
RecordBuilders* new_record_builders() { return new RecordBuilders(); }

void delete_record_builders(napi_env env, RecordBuilders* builders) {
  // A null pointer is ignored; references are released before the map holding them is destroyed.
  if (builders == nullptr) return;
  builders->release(env);
  delete builders;
}

Result<napi_value> ObjectWriter::finish() {
  // The first error recorded while writing fields wins, and no object is built.
  if (error_) return std::move(*error_);
  RecordBuilders* builders = record_builders(env_);
  napi_value builder = builders ? builders->get(env_, shape_) : nullptr;
  napi_value undefined;
  // When there are no builders for this env, no builder could be compiled, or undefined cannot be
  // fetched, the object is made with one Node-API call per value instead.
  if (builder == nullptr || napi_get_undefined(env_, &undefined) != napi_ok) return finish_natively();
  void* data = nullptr;
  napi_value buffer, numbers;
  // numbers_ already holds flags, scalars, and array lengths and elements in field order, as the
  // builder's source reads them.
  const std::size_t bytes = numbers_.size() * sizeof(double);
  if (napi_create_arraybuffer(env_, bytes, &data, &buffer) != napi_ok ||
      napi_create_typedarray(env_, napi_float64_array, numbers_.size(), buffer, 0, &numbers) != napi_ok) {
    return finish_natively();
  }
  if (bytes > 0) std::memcpy(data, numbers_.data(), bytes);
  std::vector<napi_value> arguments;
  arguments.reserve(1 + values_.size());
  arguments.push_back(numbers);
  // A null slot in values_ is passed as undefined so every v parameter keeps its position.
  for (napi_value value : values_) arguments.push_back(value ? value : undefined);
  napi_value object;
  // The receiver is undefined; the builder's result is the finished object.
  napi_status status = napi_call_function(env_, undefined, builder, arguments.size(), arguments.data(), &object);
  // Only host code (a setter the new arrays or object inherit) can make the builder throw;
  // that exception stays pending and is what the caller sees.
  if (status != napi_ok) return napi_error(status, "Failed to set property");
  return object;
}

// The same object made with one Node-API call per value.
Result<napi_value> ObjectWriter::finish_natively() {
  std::size_t at = 0;     // in numbers_
  std::size_t value = 0;  // in values_
  auto column = [&](Kind kind) -> Result<napi_value> {
    // The stored double holds the element count, which is read first, followed by that many
    // elements.
    const auto length = std::size_t(numbers_[at++]);
    auto array = create_array(env_, length);
    if (!array.ok()) return array;
    for (std::size_t i = 0; i < length; ++i) {
      const double v = numbers_[at++];
      // Elements are narrowed by plain casts to the column's kind, so a SignedArray element of -1
      // goes out as int32 -1.
      auto item = kind == Kind::UnsignedArray ? write_value(env_, std::uint32_t(v))
                  : kind == Kind::SignedArray ? write_value(env_, std::int32_t(v))
                                              : write_value(env_, v);
      if (!item.ok()) return item;
      if (auto set = set_array_element(env_, array.value(), std::uint32_t(i), item.value()); !set.ok()) {
        return std::move(set).error();
      }
    }
    return array;
  };
  auto next = [&](Kind kind) -> Result<napi_value> {
    switch (kind) {
      case Kind::Boolean: return write_value(env_, numbers_[at++] != 0);
      case Kind::Unsigned: return write_value(env_, std::uint32_t(numbers_[at++]));
      case Kind::Signed: return write_value(env_, std::int32_t(numbers_[at++]));
      case Kind::Double: return write_value(env_, numbers_[at++]);
      case Kind::Value: return values_[value++];
      default: return column(kind);
    }
  };
  std::vector<napi_property_descriptor> descriptors;
  std::vector<std::pair<const char*, napi_value>> optionals;
  for (const Field& field : shape_) {
    // This is the same walk as the builder's source: an optional field first consumes its flag.
    const bool present = !field.optional || numbers_[at++] != 0;
    if (!present) {
      // An absent Value field still uses up its slot in values_, keeping later Value fields
      // aligned.
      if (field.kind == Kind::Value) ++value;
      continue;
    }
    auto written = next(field.kind);
    if (!written.ok()) return written;
    // Required properties go into one napi_define_properties call as writable, enumerable and
    // configurable; optional ones are set after it, giving the same property order as the builder.
    if (field.optional) {
      optionals.emplace_back(field.name, written.value());
    } else {
      descriptors.push_back({field.name, nullptr, nullptr, nullptr, nullptr, written.value(),
                             static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
                             nullptr});
    }
  }
  napi_value object;
  napi_status status = napi_create_object(env_, &object);
  if (status != napi_ok) return napi_error(status, "Failed to create object");
  status = napi_define_properties(env_, object, descriptors.size(), descriptors.data());
  if (status != napi_ok) return napi_error(status, "Failed to define properties");
  for (auto& [name, v] : optionals) {
    status = napi_set_named_property(env_, object, name, v);
    if (status != napi_ok) return napi_error(status, "Failed to set property");
  }
  return object;
}

}  // namespace kesu::napi
