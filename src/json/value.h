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
//
// Layout, for speed: documents are trees of millions of small values, so a Value is 16
// bytes. Scalars and strings of up to 14 bytes sit inside it; longer strings, arrays and
// objects are one heap block each, holding their length and capacity in front of the items.
// An empty array or object owns no block. Every type here is trivially relocatable (a Value
// owns at most one pointer and nothing points back into it), which the reader and the
// containers use to move values with memcpy.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesu::json {

class Value;
struct Member;

namespace detail {

// Every heap block of the model comes from here; failure throws std::bad_alloc.
void* allocate_block(std::size_t bytes);
void release_block(void* block) noexcept;

// A string too long to sit inline: its byte count, then its bytes.
struct TextBlock {
  std::size_t size;
  char* chars() { return reinterpret_cast<char*>(this + 1); }
  const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
};
TextBlock* make_text(std::string_view text);

// The length and capacity in front of the items of an array or object block.
struct ItemsHeader {
  std::size_t size;
  std::size_t capacity;
};

}  // namespace detail

// An object key: up to 15 bytes inline, a longer one in a heap block. An inline key is
// zero-padded with its length in the last byte, so two inline keys compare as two
// big-endian words: equal words are equal keys, and the word order is the byte order of the
// texts (a shorter text that is a prefix of a longer one pads with zeros and has the smaller
// length).
class Key {
 public:
  static constexpr std::size_t kInline = 15;

  Key() noexcept : words_{0, 0} {}
  explicit Key(std::string_view text) : words_{0, 0} {
    if (text.size() <= kInline) {
      std::memcpy(bytes(), text.data(), text.size());
      bytes()[15] = static_cast<char>(text.size());
    } else {
      detail::TextBlock* block = detail::make_text(text);
      std::memcpy(bytes(), &block, sizeof block);
      bytes()[15] = kHeap;
    }
  }
  Key(const Key& other) : Key(other.view()) {}
  Key(Key&& other) noexcept : words_{other.words_[0], other.words_[1]} { other.clear(); }
  Key& operator=(const Key& other) {
    if (this != &other) *this = Key(other);
    return *this;
  }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      release();
      words_[0] = other.words_[0];
      words_[1] = other.words_[1];
      other.clear();
    }
    return *this;
  }
  ~Key() { release(); }

  std::string_view view() const noexcept {
    if (is_inline()) return std::string_view(bytes(), static_cast<unsigned char>(bytes()[15]));
    const detail::TextBlock* block = heap();
    return std::string_view(block->chars(), block->size);
  }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return bytes()[15] == 0; }
  std::string str() const { return std::string(view()); }
  bool is_inline() const noexcept { return bytes()[15] != kHeap; }

  friend bool operator==(const Key& a, const Key& b) noexcept {
    if (a.words_[0] == b.words_[0] && a.words_[1] == b.words_[1]) return true;
    // An inline key never equals a heap one (their lengths differ).
    return !a.is_inline() && !b.is_inline() && a.view() == b.view();
  }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) noexcept {
    if (a.is_inline() && b.is_inline()) {
      const std::uint64_t a0 = big_endian(a.words_[0]), b0 = big_endian(b.words_[0]);
      if (a0 != b0) return a0 <=> b0;
      return big_endian(a.words_[1]) <=> big_endian(b.words_[1]);
    }
    return a.view() <=> b.view();
  }

 private:
  static constexpr char kHeap = char(0xFF);

  static std::uint64_t big_endian(std::uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
    return word;
  }
  char* bytes() noexcept { return reinterpret_cast<char*>(words_); }
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(words_); }
  detail::TextBlock* heap() const noexcept {
    detail::TextBlock* block;
    std::memcpy(&block, bytes(), sizeof block);
    return block;
  }
  void clear() noexcept { words_[0] = words_[1] = 0; }
  void release() noexcept {
    if (!is_inline()) detail::release_block(heap());
  }

  // Inline: bytes 0..14 hold the text, zero-padded, and byte 15 its length. Heap: bytes 0..7
  // hold the block and byte 15 is 0xFF.
  std::uint64_t words_[2];
};

// An array: a vector of values whose length and capacity live in its heap block.
class Array {
 public:
  using value_type = Value;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Value&;
  using const_reference = const Value&;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() noexcept = default;
  explicit Array(std::size_t count);
  Array(std::size_t count, const Value& value);
  Array(std::initializer_list<Value> values);
  template <std::input_iterator It>
  Array(It first, It last);
  Array(const Array& other);
  Array(Array&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Array& operator=(const Array& other);
  Array& operator=(Array&& other) noexcept;
  ~Array() { destroy(); }

  std::size_t size() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  Value* data() noexcept;
  const Value* data() const noexcept;
  Value* begin() noexcept { return data(); }
  Value* end() noexcept;
  const Value* begin() const noexcept { return data(); }
  const Value* end() const noexcept;
  const Value* cbegin() const noexcept { return begin(); }
  const Value* cend() const noexcept { return end(); }
  Value& operator[](std::size_t i) noexcept;
  const Value& operator[](std::size_t i) const noexcept;
  Value& front() noexcept;
  const Value& front() const noexcept;
  Value& back() noexcept;
  const Value& back() const noexcept;

  void reserve(std::size_t capacity);
  void push_back(const Value& value);
  void push_back(Value&& value);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back() noexcept;
  void clear() noexcept;
  void resize(std::size_t count);
  void assign(std::size_t count, const Value& value);

  // An array that takes over `count` values at `values` by copying their bytes: the caller
  // must forget those values without destroying them.
  static Array relocate_from(Value* values, std::size_t count);

  friend bool operator==(const Array& a, const Array& b) noexcept;

 private:
  Value* items() const noexcept { return reinterpret_cast<Value*>(block_ + 1); }
  void grow_for(std::size_t extra);
  void destroy() noexcept;

  detail::ItemsHeader* block_ = nullptr;
};

// Members sorted by key bytes, each key once.
class Object {
 public:
  Object() noexcept = default;
  Object(const Object& other);
  Object(Object&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object() { destroy(); }

  // Builds an object from members in any order; of repeated keys the last one wins.
  static Object from_members(std::vector<Member> members);
  // The same from `count` members at `members`, taken over by copying their bytes: the
  // caller must forget those members without destroying them.
  static Object relocate_from(Member* members, std::size_t count);

  std::size_t size() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  Member* begin() noexcept;
  Member* end() noexcept;
  const Member* begin() const noexcept;
  const Member* end() const noexcept;

  // The member's value, or nullptr when the key is absent.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Inserts the member or replaces its value; returns the stored value.
  Value& set(std::string_view key, Value value);
  // Removes the member; false when it was absent.
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b) noexcept;

 private:
  friend class ObjectBuilder;
  Member* items() const noexcept;
  std::size_t lower_bound(const Key& key) const noexcept;
  void reserve(std::size_t capacity);
  // Sorts the members by key (stably) and keeps the last of each run of equal keys.
  void normalize();
  void destroy() noexcept;

  detail::ItemsHeader* block_ = nullptr;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

  Value() noexcept { kind_ = Kind::Null; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept {
    kind_ = Kind::Boolean;
    payload_.b = b;
  }
  // Integers of any width: non-negative ones are held as Unsigned, negative ones as Signed.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        kind_ = Kind::Signed;
        payload_.i = static_cast<std::int64_t>(n);
        return;
      }
    }
    kind_ = Kind::Unsigned;
    payload_.u = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept {
    kind_ = Kind::Float;
    payload_.d = d;
  }
  Value(std::string_view s) { init_string(s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(json::Array a) noexcept {
    kind_ = Kind::Array;
    new (&payload_.array) json::Array(std::move(a));
  }
  Value(json::Object o) noexcept {
    kind_ = Kind::Object;
    new (&payload_.object) json::Object(std::move(o));
  }
  Value(const Value& other);
  Value(Value&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
    other.kind_ = Kind::Null;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // Take `other` first: it may live inside the value this one releases.
      Value taken(std::move(other));
      release();
      std::memcpy(static_cast<void*>(this), &taken, sizeof(Value));
      taken.kind_ = Kind::Null;
    }
    return *this;
  }
  ~Value() { release(); }

  static Value array() noexcept { return Value(json::Array{}); }
  static Value object() noexcept { return Value(json::Object{}); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Boolean; }
  bool is_unsigned() const noexcept { return kind_ == Kind::Unsigned; }
  bool is_signed() const noexcept { return kind_ == Kind::Signed; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_integer() const noexcept { return is_unsigned() || is_signed(); }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  // A string with exactly these bytes.
  bool is_string(std::string_view expected) const noexcept { return is_string() && text() == expected; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Accessors: the kind must match (unchecked).
  bool as_bool() const noexcept { return payload_.b; }
  std::uint64_t as_unsigned() const noexcept { return payload_.u; }
  std::int64_t as_signed() const noexcept { return payload_.i; }
  double as_float() const noexcept { return payload_.d; }
  std::string_view as_string() const noexcept { return text(); }
  // A string too long to sit inside the value keeps its text in a heap block.
  bool text_on_heap() const noexcept { return kind_ == Kind::String && text_size_ == kHeapText; }
  const json::Array& as_array() const noexcept { return payload_.array; }
  json::Array& as_array() noexcept { return payload_.array; }
  const json::Object& as_object() const noexcept { return payload_.object; }
  json::Object& as_object() noexcept { return payload_.object; }

  // Any number as a 64-bit float; 0 for a value that is not a number.
  double number() const noexcept;
  // An integer whose value fits a signed 64 bits; none for floats, larger unsigned
  // integers and everything else.
  std::optional<std::int64_t> int64() const noexcept;
  // The string, or none when the value is not a string.
  std::optional<std::string_view> string_if() const noexcept {
    if (!is_string()) return std::nullopt;
    return text();
  }

  // ---- members (present: the key exists; set: present and not null) --------------------
  // The member's value, or the shared null when absent or when this is not an object.
  const Value& operator[](std::string_view key) const noexcept;
  // The element, or the shared null when out of range or when this is not an array.
  const Value& operator[](std::size_t index) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  bool is_set(std::string_view key) const noexcept { return !(*this)[key].is_null(); }
  const Value* find(std::string_view key) const noexcept { return is_object() ? payload_.object.find(key) : nullptr; }
  Value* find(std::string_view key) noexcept { return is_object() ? payload_.object.find(key) : nullptr; }
  // Sets a member; a null value first becomes an empty object. False (nothing stored) when
  // this is neither null nor an object.
  bool set(std::string_view key, Value value);
  // Moves a member out: returns its value and leaves null under the key (which stays);
  // null when the member is absent.
  Value take(std::string_view key) noexcept;

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  static constexpr std::size_t kInline = 14;
  static constexpr std::uint8_t kHeapText = 0xFF;

  // The bytes of the value itself, where an inline string lives from byte 2 on.
  char* raw() noexcept { return reinterpret_cast<char*>(this); }
  const char* raw() const noexcept { return reinterpret_cast<const char*>(this); }
  std::string_view text() const noexcept {
    if (text_size_ != kHeapText) return std::string_view(raw() + 2, text_size_);
    return std::string_view(payload_.text->chars(), payload_.text->size);
  }
  void init_string(std::string_view s);
  void release() noexcept {
    if (kind_ >= Kind::String) release_heap();
  }
  void release_heap() noexcept;

  Kind kind_;
  std::uint8_t text_size_;  // a string's inline length, or kHeapText
  char text_head_[6];       // an inline string's first bytes; the rest overlay the payload
  union Payload {
    Payload() noexcept {}
    ~Payload() {}
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    detail::TextBlock* text;
    json::Array array;
    json::Object object;
  } payload_;
};

static_assert(sizeof(Value) == 16);

struct Member {
  Key key;
  Value value;
};

inline bool operator==(const Member& a, const Member& b) noexcept { return a.key == b.key && a.value == b.value; }

// The heap a value owns, block by block as the allocator takes them (see
// common/memory_estimate.h); not the 16 bytes of the value itself. Walks without recursion.
std::uint64_t heap_bytes(const Value& value);
std::uint64_t heap_bytes(const Array& array);

// An object gathered member by member in any order and sorted once when finished (of
// repeated keys the last wins): cheaper than inserting into a large object key by key.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t expected_members) { object_.reserve(expected_members); }
  void set(std::string_view key, Value value);
  Value finish();

 private:
  Object object_;
};

// The null that lookups of absent members return.
const Value& null_value() noexcept;

// A hash that agrees with equality (equal values hash alike), for finding repeats.
std::size_t hash_value(const Value& value) noexcept;

// ---- inline definitions that need Value complete ---------------------------------------

inline Value* Array::data() noexcept { return block_ ? items() : nullptr; }
inline const Value* Array::data() const noexcept { return block_ ? items() : nullptr; }
inline Value* Array::end() noexcept { return data() + size(); }
inline const Value* Array::end() const noexcept { return data() + size(); }
inline Value& Array::operator[](std::size_t i) noexcept { return items()[i]; }
inline const Value& Array::operator[](std::size_t i) const noexcept { return items()[i]; }
inline Value& Array::front() noexcept { return items()[0]; }
inline const Value& Array::front() const noexcept { return items()[0]; }
inline Value& Array::back() noexcept { return items()[size() - 1]; }
inline const Value& Array::back() const noexcept { return items()[size() - 1]; }

template <std::input_iterator It>
Array::Array(It first, It last) {
  if constexpr (std::forward_iterator<It>) reserve(static_cast<std::size_t>(std::distance(first, last)));
  for (; first != last; ++first) emplace_back(*first);
}

template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  if (size() == capacity()) {
    // The arguments may refer to an element, which growing moves: make the value first.
    Value made(std::forward<Args>(args)...);
    grow_for(1);
    Value* slot = items() + block_->size;
    new (slot) Value(std::move(made));
    ++block_->size;
    return *slot;
  }
  Value* slot = items() + block_->size;
  new (slot) Value(std::forward<Args>(args)...);
  ++block_->size;
  return *slot;
}

inline void Array::push_back(const Value& value) { emplace_back(value); }
inline void Array::push_back(Value&& value) { emplace_back(std::move(value)); }

inline Member* Object::items() const noexcept { return reinterpret_cast<Member*>(block_ + 1); }
inline Member* Object::begin() noexcept { return block_ ? items() : nullptr; }
inline Member* Object::end() noexcept { return begin() + size(); }
inline const Member* Object::begin() const noexcept { return block_ ? items() : nullptr; }
inline const Member* Object::end() const noexcept { return begin() + size(); }

}  // namespace kesu::json
