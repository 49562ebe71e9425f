// The JSON value model of the result documents, route choices and fare tables.
//
// A number keeps what it was written as: a non-negative integer (Unsigned), a negative
// integer (Signed) or a floating-point number (Float). The model is canonical: a
// non-negative integer is always Unsigned and a negative one always Signed, whichever
// constructor made it, so equality can compare kinds directly. Equality is structural and
// never mixes the number kinds: 1 and 1.0 differ, 0 and -0 (both integer 0) are equal, and
// 0.0 equals -0.0 (equal floating-point values).
//
// An object keeps its members in ascending byte order of their keys, with unique keys, so
// the order in which code inserts members never shows: the writer prints them in order.
// Lookups never insert: reading a key of a missing member, or of a value that is not an
// object, finds the shared null.
//
// Copying a Value copies it deeply; moving it is cheap. Values share nothing, so different
// values may be used on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kesu::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Members sorted by key bytes, each key once.
class Object {
 public:
  Object() = default;

  // Builds an object from members in any order; of repeated keys the last one wins.
  static Object from_members(std::vector<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.cbegin(); }
  auto end() const { return members_.cend(); }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }

  // The member's value, or nullptr when the key is absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Inserts the member or replaces its value; returns the stored value.
  Value& set(std::string_view key, Value value);
  // Removes the member; false when it was absent.
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member>::iterator lower_bound(std::string_view key);
  std::vector<Member>::const_iterator lower_bound(std::string_view key) const;

  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  // Integers of any width: non-negative ones are held as Unsigned, negative ones as Signed.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        data_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Boolean; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_signed() const { return kind() == Kind::Signed; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_integer() const { return is_unsigned() || is_signed(); }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors: the kind must match (checked only by the standard library's debug mode).
  bool as_bool() const { return *std::get_if<bool>(&data_); }
  std::uint64_t as_unsigned() const { return *std::get_if<std::uint64_t>(&data_); }
  std::int64_t as_signed() const { return *std::get_if<std::int64_t>(&data_); }
  double as_float() const { return *std::get_if<double>(&data_); }
  const std::string& as_string() const { return *std::get_if<std::string>(&data_); }
  std::string& as_string() { return *std::get_if<std::string>(&data_); }
  const Array& as_array() const { return *std::get_if<Array>(&data_); }
  Array& as_array() { return *std::get_if<Array>(&data_); }
  const Object& as_object() const { return *std::get_if<Object>(&data_); }
  Object& as_object() { return *std::get_if<Object>(&data_); }

  // Any number as a 64-bit float; 0 for a value that is not a number.
  double number() const;
  // An integer whose value fits a signed 64 bits; none for floats, larger unsigned
  // integers and everything else.
  std::optional<std::int64_t> int64() const;
  // The string, or nullptr when the value is not a string.
  const std::string* string_if() const { return std::get_if<std::string>(&data_); }

  // ---- members (present: the key exists; set: present and not null) --------------------
  // The member's value, or the shared null when absent or when this is not an object.
  const Value& operator[](std::string_view key) const;
  // The element, or the shared null when out of range or when this is not an array.
  const Value& operator[](std::size_t index) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool is_set(std::string_view key) const { return !(*this)[key].is_null(); }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets a member; a null value first becomes an empty object. False (nothing stored) when
  // this is neither null nor an object.
  bool set(std::string_view key, Value value);
  // Moves a member out: returns its value and leaves null under the key (which stays);
  // null when the member is absent.
  Value take(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
};

inline bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }

// An object gathered member by member in any order and sorted once when finished (of
// repeated keys the last wins): cheaper than inserting into a large object key by key.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t expected_members) { members_.reserve(expected_members); }
  void set(std::string_view key, Value value) { members_.push_back(Member{std::string(key), std::move(value)}); }
  Value finish() { return Value(Object::from_members(std::move(members_))); }

 private:
  std::vector<Member> members_;
};

// The null that lookups of absent members return.
const Value& null_value();

// A hash that agrees with equality (equal values hash alike), for finding repeats.
std::size_t hash_value(const Value& value);

}  // namespace kesu::json
