// The value model's blocks, containers, member order, lookups, equality and hash.
//
// Values, keys and members are trivially relocatable: their bytes can move with memcpy and
// the source is then simply forgotten. Blocks grow and members shift that way, so no
// element is ever moved one by one.
#include "json/value.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "common/memory_estimate.h"

namespace kesu::json {

namespace detail {

void* allocate_block(std::size_t bytes) {
  void* block = std::malloc(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release_block(void* block) noexcept { std::free(block); }

// Allocates the header and the bytes in one block, with no terminating NUL. The size check keeps
// sizeof(TextBlock) + size from wrapping around; with an 8-byte size_t, a 20-byte text takes a
// 28-byte block.
TextBlock* make_text(std::string_view text) {
  if (text.size() > std::numeric_limits<std::size_t>::max() - sizeof(TextBlock)) throw std::bad_alloc();
  auto* block = static_cast<TextBlock*>(allocate_block(sizeof(TextBlock) + text.size()));
  block->size = text.size();
  std::memcpy(block->chars(), text.data(), text.size());
  return block;
}

namespace {

// A block for `capacity` items of `item_size` bytes, holding none yet.
ItemsHeader* allocate_items(std::size_t capacity, std::size_t item_size) {
  // The bound is written as a division so that the check itself cannot overflow. It throws
  // std::bad_alloc when header plus capacity * item_size would not fit a size_t.
  if (capacity > (std::numeric_limits<std::size_t>::max() - sizeof(ItemsHeader)) / item_size) throw std::bad_alloc();
  auto* header = static_cast<ItemsHeader*>(allocate_block(sizeof(ItemsHeader) + capacity * item_size));
  header->size = 0;
  header->capacity = capacity;
  return header;
}

// Moves the items of `block` (if any) into a new block of `capacity` items.
ItemsHeader* regrow_items(ItemsHeader* block, std::size_t capacity, std::size_t item_size) {
  // The new block is taken before the old one is touched, so a failed allocation leaves `block`
  // intact. The items move by their bytes and the old block is freed without running destructors,
  // because the items now live in `grown`. A null `block` yields an empty block.
  ItemsHeader* grown = allocate_items(capacity, item_size);
  if (block != nullptr) {
    std::memcpy(static_cast<void*>(grown + 1), block + 1, block->size * item_size);
    grown->size = block->size;
    release_block(block);
  }
  return grown;
}

// The capacity to grow to for `needed` items: at least double, at least four.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
  // Worked values: capacity 0 with 1 needed gives 4; capacity 4 with 5 needed gives 8; capacity 8
  // with 20 needed gives 20.
  return std::max({needed, capacity * 2, std::size_t(4)});
}

}  // namespace
}  // namespace detail

// ---- Value --------------------------------------------------------------------------------

void Value::init_string(std::string_view s) {
  // Up to 14 bytes go into the value itself from byte 2 on, filling text_head_ and then the
  // payload; "hello" stores text_size_ 5. A 15-byte string goes to a heap block and is marked with
  // kHeapText.
  if (s.size() <= kInline) {
    text_size_ = static_cast<std::uint8_t>(s.size());
    std::memcpy(raw() + 2, s.data(), s.size());
  } else {
    payload_.text = detail::make_text(s);
    text_size_ = kHeapText;
  }
  kind_ = Kind::String;
}

// Only heap strings, arrays and objects need real copies: a new text block, or a deep container
// copy built in place. Every other kind falls through to a copy of all 16 bytes.
Value::Value(const Value& other) {
  switch (other.kind_) {
    case Kind::String:
      if (other.text_size_ == kHeapText) {
        payload_.text = detail::make_text(other.text());
        text_size_ = kHeapText;
        kind_ = Kind::String;
        return;
      }
      break;
    case Kind::Array:
      new (&payload_.array) json::Array(other.payload_.array);
      kind_ = Kind::Array;
      return;
    case Kind::Object:
      new (&payload_.object) json::Object(other.payload_.object);
      kind_ = Kind::Object;
      return;
    default: break;
  }
  std::memcpy(static_cast<void*>(this), &other, sizeof(Value));  // scalars and inline strings
}

// Builds the full copy before releasing anything, so a throwing copy leaves *this unchanged. The
// copy then replaces *this through the move assignment.
Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// Reached only through release() for kinds from String on. An inline string owns nothing, so only
// kHeapText strings free a block.
void Value::release_heap() noexcept {
  switch (kind_) {
    case Kind::String:
      if (text_size_ == kHeapText) detail::release_block(payload_.text);
      break;
    case Kind::Array: payload_.array.~Array(); break;
    case Kind::Object: payload_.object.~Object(); break;
    default: break;
  }
}

// A large Unsigned loses precision here: 2^53 + 1 becomes the nearest double.
double Value::number() const noexcept {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Signed: return static_cast<double>(as_signed());
    case Kind::Float: return as_float();
    default: return 0.0;
  }
}

// Because the model is canonical, Signed is always negative. Unsigned fits only up to INT64_MAX,
// so 9223372036854775808 gives none.
std::optional<std::int64_t> Value::int64() const noexcept {
  if (is_signed()) return as_signed();
  if (is_unsigned() && as_unsigned() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(as_unsigned());
  }
  return std::nullopt;
}

// A function-local static, built once on first use and thread-safe under C++11. Every miss of
// operator[] returns this same const null.
const Value& null_value() noexcept {
  static const Value null;
  return null;
}

const Value& Value::operator[](std::string_view key) const noexcept {
  const Value* found = find(key);
  return found ? *found : null_value();
}

const Value& Value::operator[](std::size_t index) const noexcept {
  return is_array() && index < payload_.array.size() ? payload_.array[index] : null_value();
}

// Turning null into an empty object first lets successive set() calls on a fresh Value build an
// object. For any other kind, `value` is dropped and false is returned.
bool Value::set(std::string_view key, Value value) {
  if (is_null()) {
    new (&payload_.object) json::Object();
    kind_ = Kind::Object;
  }
  if (!is_object()) return false;
  payload_.object.set(key, std::move(value));
  return true;
}

// The member keeps its key, so afterwards contains(key) is still true while is_set(key) is false.
Value Value::take(std::string_view key) noexcept {
  Value* member = find(key);
  if (!member) return Value();
  return std::exchange(*member, Value());
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Canonical kinds: Unsigned holds every non-negative integer and Signed every negative
  // one, so values of different kinds are never equal. Floats compare by value (0.0 == -0.0).
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Boolean: return a.payload_.b == b.payload_.b;
    case Value::Kind::Unsigned: return a.payload_.u == b.payload_.u;
    case Value::Kind::Signed: return a.payload_.i == b.payload_.i;
    case Value::Kind::Float: return a.payload_.d == b.payload_.d;
    case Value::Kind::String: return a.text() == b.text();
    case Value::Kind::Array: return a.payload_.array == b.payload_.array;
    case Value::Kind::Object: return a.payload_.object == b.payload_.object;
  }
  // Reached only for a kind_ outside the enumerators, since the switch covers all eight.
  return false;
}

// ---- Array --------------------------------------------------------------------------------

Array::Array(std::size_t count) { resize(count); }

Array::Array(std::size_t count, const Value& value) { assign(count, value); }

// Reserving once means the copies below never regrow the block.
Array::Array(std::initializer_list<Value> values) {
  reserve(values.size());
  for (const Value& v : values) emplace_back(v);
}

Array::Array(const Array& other) {
  reserve(other.size());
  for (const Value& v : other) emplace_back(v);
}

// Copies first, then moves, so a failed copy leaves this array as it was.
Array& Array::operator=(const Array& other) {
  if (this != &other) *this = Array(other);
  return *this;
}

Array& Array::operator=(Array&& other) noexcept {
  if (this != &other) {
    detail::ItemsHeader* taken = std::exchange(other.block_, nullptr);  // `other` may live inside this
    destroy();
    block_ = taken;
  }
  return *this;
}

// Destroys the values, frees the block and leaves block_ null, so the emptied array owns nothing.
void Array::destroy() noexcept {
  if (block_ == nullptr) return;
  clear();
  detail::release_block(block_);
  block_ = nullptr;
}

// Only ever grows the block; a smaller request is ignored.
void Array::reserve(std::size_t capacity) {
  if (capacity > this->capacity()) block_ = detail::regrow_items(block_, capacity, sizeof(Value));
}

// A full array of 4 that needs 1 more grows to capacity 8.
void Array::grow_for(std::size_t extra) { reserve(detail::grown_capacity(capacity(), size() + extra)); }

// The array must not be empty: size is decremented before it is checked.
void Array::pop_back() noexcept { items()[--block_->size].~Value(); }

// Keeps the block and its capacity, so refilling does not allocate.
void Array::clear() noexcept {
  if (block_ == nullptr) return;
  Value* values = items();
  for (std::size_t i = 0; i < block_->size; ++i) values[i].~Value();
  block_->size = 0;
}

void Array::resize(std::size_t count) {
  while (size() > count) pop_back();
  // Returning here keeps resize(0) on an empty array from allocating a block.
  if (count == size()) return;
  reserve(count);
  // Growth fills with nulls: size 2 resized to 5 constructs null values at 2, 3 and 4.
  for (std::size_t i = block_->size; i < count; ++i) new (items() + i) Value();
  block_->size = count;
}

void Array::assign(std::size_t count, const Value& value) {
  const Value copy = value;  // `value` may be one of this array's elements
  clear();
  reserve(count);
  while (size() < count) emplace_back(copy);
}

// The block holds exactly `count` items; a count of 0 allocates nothing and returns an empty
// array.
Array Array::relocate_from(Value* values, std::size_t count) {
  Array array;
  if (count == 0) return array;
  array.block_ = detail::allocate_items(count, sizeof(Value));
  std::memcpy(static_cast<void*>(array.items()), values, count * sizeof(Value));
  array.block_->size = count;
  return array;
}

// The four-iterator std::equal also compares lengths; an empty array's begin and end are both
// null.
bool operator==(const Array& a, const Array& b) noexcept { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- Object -------------------------------------------------------------------------------

Object::Object(const Object& other) {
  // The source is already sorted with unique keys, so members are copied in order without
  // normalize(). The size counts each member as soon as it is built.
  reserve(other.size());
  for (const Member& m : other) {
    new (items() + block_->size) Member(m);
    ++block_->size;
  }
}

Object& Object::operator=(const Object& other) {
  if (this != &other) *this = Object(other);
  return *this;
}

Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    detail::ItemsHeader* taken = std::exchange(other.block_, nullptr);  // `other` may live inside this
    destroy();
    block_ = taken;
  }
  return *this;
}

// The members are destroyed before the block goes back, and block_ is left null.
void Object::destroy() noexcept {
  if (block_ == nullptr) return;
  Member* members = items();
  for (std::size_t i = 0; i < block_->size; ++i) members[i].~Member();
  detail::release_block(block_);
  block_ = nullptr;
}

void Object::reserve(std::size_t capacity) {
  if (capacity > (block_ ? block_->capacity : 0)) {
    block_ = detail::regrow_items(block_, capacity, sizeof(Member));
  }
}

// Returns the first index whose key is not less than `key`. Searching "d" in a, c, e: half 1 sees
// c < d, so first becomes 2 and count 1; then e is not less than d, count becomes 0, and the
// result is 2.
std::size_t Object::lower_bound(const Key& key) const noexcept {
  std::size_t first = 0, count = size();
  const Member* members = begin();
  while (count > 0) {
    const std::size_t half = count / 2;
    if (members[first + half].key < key) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

// Keys over 15 bytes are always heap keys and keys up to 15 are always inline, so each branch
// compares only keys of its own form.
const Value* Object::find(std::string_view key) const noexcept {
  const std::size_t count = size();
  const Member* members = begin();
  if (key.size() > Key::kInline) {
    // A long key: only heap keys can match.
    for (std::size_t i = 0; i < count; ++i) {
      if (!members[i].key.is_inline() && members[i].key.view() == key) return &members[i].value;
    }
    return nullptr;
  }
  const Key probe(key);  // inline: no allocation
  // Most objects are small: comparing two words per member beats a binary search.
  if (count <= 16) {
    for (std::size_t i = 0; i < count; ++i) {
      if (members[i].key == probe) return &members[i].value;
    }
    return nullptr;
  }
  // Beyond 16 members the sorted order allows a binary search.
  const std::size_t at = lower_bound(probe);
  return at < count && members[at].key == probe ? &members[at].value : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
  // Shares the const lookup; the cast is sound because this object is non-const.
  return const_cast<Value*>(static_cast<const Object&>(*this).find(key));
}

Value& Object::set(std::string_view key, Value value) {
  Key stored(key);  // first: `key` may point into this object, which may grow
  const std::size_t at = lower_bound(stored);
  // An existing key keeps its stored Key, and only the value is replaced.
  if (at < size() && items()[at].key == stored) {
    items()[at].value = std::move(value);
    return items()[at].value;
  }
  // When full, the block grows by grown_capacity before any member shifts; items() is re-read
  // afterwards.
  if (size() == (block_ ? block_->capacity : 0)) {
    block_ = detail::regrow_items(block_, detail::grown_capacity(block_ ? block_->capacity : 0, size() + 1), sizeof(Member));
  }
  Member* slot = items() + at;
  // Makes room at `at` by moving the tail up one slot by its bytes. memmove is used because the
  // ranges overlap: inserting b into a, c shifts c from 1 to 2.
  std::memmove(static_cast<void*>(slot + 1), slot, (block_->size - at) * sizeof(Member));
  new (slot) Member{std::move(stored), std::move(value)};
  ++block_->size;
  return slot->value;
}

bool Object::erase(std::string_view key) {
  const Key probe(key);
  const std::size_t at = lower_bound(probe);
  // Absent keys leave the object untouched.
  if (at >= size() || !(items()[at].key == probe)) return false;
  Member* slot = items() + at;
  slot->~Member();
  // The destroyed slot is overwritten by the tail's bytes: erasing b from a, b, c moves c to index
  // 1, and the size drops to 2.
  std::memmove(static_cast<void*>(slot), slot + 1, (block_->size - at - 1) * sizeof(Member));
  --block_->size;
  return true;
}

void Object::normalize() {
  const std::size_t count = size();
  if (count < 2) return;
  Member* members = items();
  bool sorted = true, unique = true;
  // The scan stops at the first pair out of order, so `unique` is complete only when `sorted`
  // stays true. An unsorted object is deduplicated after sorting anyway.
  for (std::size_t i = 1; i < count && sorted; ++i) {
    const auto order = members[i - 1].key <=> members[i].key;
    sorted = order <= 0;
    unique = unique && order != 0;
  }
  // Already sorted and unique, which is the common case, costs one pass and no writes.
  if (sorted && unique) return;
  if (!sorted) {
    if (count <= 32) {
      // Insertion sort, members relocated by their bytes: stable, and no scratch for the
      // small objects that most are (a formatted leg has about twenty members).
      alignas(Member) unsigned char moving[sizeof(Member)];
      // Refers to the key of whichever member's bytes sit in `moving` at the moment.
      const Key& moving_key = reinterpret_cast<const Member*>(moving)->key;
      for (std::size_t i = 1; i < count; ++i) {
        // A member not smaller than its left neighbour is already in place.
        if (!(members[i].key < members[i - 1].key)) continue;
        std::memcpy(moving, static_cast<void*>(members + i), sizeof(Member));
        std::size_t j = i;
        while (j > 0 && moving_key < members[j - 1].key) --j;
        std::memmove(static_cast<void*>(members + j + 1), members + j, (i - j) * sizeof(Member));
        std::memcpy(static_cast<void*>(members + j), moving, sizeof(Member));
      }
    } else {
      // Sort positions (ties by position, so the order is stable), then relocate every
      // member once into a new block.
      std::vector<std::uint32_t> order(count);
      std::iota(order.begin(), order.end(), 0u);
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto c = members[a].key <=> members[b].key;
        return c < 0 || (c == 0 && a < b);
      });
      // The new block holds exactly `count` items.
      detail::ItemsHeader* sorted_block = detail::allocate_items(count, sizeof(Member));
      auto* target = reinterpret_cast<Member*>(sorted_block + 1);
      for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(static_cast<void*>(target + i), members + order[i], sizeof(Member));
      }
      sorted_block->size = count;
      // Only the old block is freed: its members' bytes now live in sorted_block.
      detail::release_block(block_);
      block_ = sorted_block;
      members = target;
    }
  }
  // Of a run of equal keys keep the last (the one written last in the text).
  std::size_t out = 0;
  // A member is dropped when the next member has the same key, so the last of each run survives.
  // With a:1, a:2, b:3, the first a is destroyed, a:2 moves to 0 and b:3 to 1. The size becomes 2
  // and the capacity is unchanged.
  for (std::size_t i = 0; i < count; ++i) {
    if (i + 1 < count && members[i + 1].key == members[i].key) {
      members[i].~Member();
      continue;
    }
    if (out != i) std::memcpy(static_cast<void*>(members + out), members + i, sizeof(Member));
    ++out;
  }
  block_->size = out;
}

// Each member is moved into a block of exactly members.size() items. An empty vector allocates no
// block, and normalize() returns at once for fewer than two members.
Object Object::from_members(std::vector<Member> members) {
  Object object;
  object.reserve(members.size());
  for (Member& m : members) {
    new (object.items() + object.block_->size) Member(std::move(m));
    ++object.block_->size;
  }
  object.normalize();
  return object;
}

// The members arrive in any order, so they are sorted and deduplicated like from_members.
Object Object::relocate_from(Member* members, std::size_t count) {
  Object object;
  if (count == 0) return object;
  object.block_ = detail::allocate_items(count, sizeof(Member));
  std::memcpy(static_cast<void*>(object.items()), members, count * sizeof(Member));
  object.block_->size = count;
  object.normalize();
  return object;
}

// Comparing members position by position is structural equality only because both objects are
// normalized.
bool operator==(const Object& a, const Object& b) noexcept { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- ObjectBuilder ------------------------------------------------------------------------

void ObjectBuilder::set(std::string_view key, Value value) {
  // The key is built before growing, in case `key` points into stored data.
  Key stored(key);
  // Appends without keeping order; the object stays unsorted, possibly with repeated keys, until
  // finish().
  if (object_.size() == (object_.block_ ? object_.block_->capacity : 0)) {
    object_.reserve(detail::grown_capacity(object_.block_ ? object_.block_->capacity : 0, object_.size() + 1));
  }
  new (object_.items() + object_.block_->size) Member{std::move(stored), std::move(value)};
  ++object_.block_->size;
}

// Sorts once, then moves the object out, leaving the builder's object without a block.
Value ObjectBuilder::finish() {
  object_.normalize();
  return Value(std::move(object_));
}

// ---- hash ---------------------------------------------------------------------------------

namespace {

// Combines order-dependently, since the seed is shifted into the result: arrays [1, 2] and [2, 1]
// generally hash differently.
std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

// Seeding with the kind separates null, false, 0 and an empty string. Objects hash their keys and
// values in sorted order, so equal objects hash alike. Nested arrays and objects recurse once per
// level of nesting.
std::size_t hash_value(const Value& value) noexcept {
  using Kind = Value::Kind;
  std::size_t h = std::size_t(value.kind());
  switch (value.kind()) {
    case Kind::Null: break;
    case Kind::Boolean: h = mix(h, value.as_bool()); break;
    case Kind::Unsigned: h = mix(h, std::hash<std::uint64_t>{}(value.as_unsigned())); break;
    case Kind::Signed: h = mix(h, std::hash<std::int64_t>{}(value.as_signed())); break;
    case Kind::Float: {
      double d = value.as_float();
      if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
      h = mix(h, std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(d)));
      break;
    }
    case Kind::String: h = mix(h, std::hash<std::string_view>{}(value.as_string())); break;
    case Kind::Array:
      for (const Value& element : value.as_array()) h = mix(h, hash_value(element));
      break;
    case Kind::Object:
      for (const Member& m : value.as_object()) h = mix(mix(h, std::hash<std::string_view>{}(m.key.view())), hash_value(m.value));
      break;
  }
  return h;
}

namespace {

// A zero capacity means no block, so 0 bytes.
std::uint64_t items_block_bytes(std::size_t capacity, std::size_t item_size) {
  return capacity > 0 ? heap_block_bytes(sizeof(detail::ItemsHeader) + capacity * item_size) : 0;
}

// The heap of the values in `pending` and of everything below them.
std::uint64_t heap_below(std::vector<const Value*> pending) {
  std::uint64_t bytes = 0;
  while (!pending.empty()) {
    const Value& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case Value::Kind::String:
        if (value.text_on_heap()) bytes += heap_block_bytes(sizeof(detail::TextBlock) + value.as_string().size());
        break;
      case Value::Kind::Array:
        bytes += items_block_bytes(value.as_array().capacity(), sizeof(Value));
        for (const Value& item : value.as_array()) pending.push_back(&item);
        break;
      case Value::Kind::Object:
        bytes += items_block_bytes(value.as_object().capacity(), sizeof(Member));
        for (const Member& member : value.as_object()) {
          if (!member.key.is_inline()) bytes += heap_block_bytes(sizeof(detail::TextBlock) + member.key.size());
          pending.push_back(&member.value);
        }
        break;
      default:
        break;
    }
  }
  return bytes;
}

}  // namespace

// Counts only what lies below the value, not its own 16 bytes.
std::uint64_t heap_bytes(const Value& value) { return heap_below({&value}); }

std::uint64_t heap_bytes(const Array& array) {
  std::vector<const Value*> items;
  items.reserve(array.size());
  for (const Value& item : array) items.push_back(&item);
  // The array's own block plus everything its elements own; there is no enclosing Value to start
  // the walk from.
  return items_block_bytes(array.capacity(), sizeof(Value)) + heap_below(std::move(items));
}

}  // namespace kesu::json
