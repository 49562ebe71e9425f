// Object member order, lookups and the structural equality and hash of JSON values.
#include "output/json/value.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>

namespace kesu::json {

namespace {

bool key_less(const Member& m, std::string_view key) { return std::string_view(m.key) < key; }

}  // namespace

Object Object::from_members(std::vector<Member> members) {
  Object object;
  const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  if (!std::is_sorted(members.begin(), members.end(), by_key)) {
    if (members.size() <= 8) {
      // Insertion sort: stable, and no scratch buffer for the smallest objects.
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (!by_key(members[i], members[i - 1])) continue;
        Member moving = std::move(members[i]);
        std::size_t j = i;
        for (; j > 0 && by_key(moving, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
        members[j] = std::move(moving);
      }
    } else {
      // Sort positions (ties by position, so the sort is stable), then move every member
      // once: members are costly to move, positions are not.
      std::vector<std::uint32_t> order(members.size());
      std::iota(order.begin(), order.end(), 0u);
      std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = members[a].key.compare(members[b].key);
        return c < 0 || (c == 0 && a < b);
      });
      std::vector<Member> sorted;
      sorted.reserve(members.size());
      for (std::uint32_t i : order) sorted.push_back(std::move(members[i]));
      members = std::move(sorted);
    }
  }
  // Of a run of equal keys keep the last (the one written last in the text).
  auto out = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    auto next = it + 1;
    if (next != members.end() && next->key == it->key) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  members.erase(out, members.end());
  object.members_ = std::move(members);
  return object;
}

std::vector<Member>::iterator Object::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

std::vector<Member>::const_iterator Object::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

const Value* Object::find(std::string_view key) const {
  // Most objects are small: a scan that compares lengths first beats a binary search.
  if (members_.size() <= 16) {
    for (const Member& m : members_) {
      if (m.key.size() == key.size() && std::string_view(m.key) == key) return &m.value;
    }
    return nullptr;
  }
  auto it = lower_bound(key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object&>(*this).find(key));
}

Value& Object::set(std::string_view key, Value value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  if (members_.capacity() == 0) {
    // Most objects built key by key are small: one allocation instead of three growths.
    members_.reserve(4);
    it = members_.begin();
  }
  return members_.insert(it, Member{std::string(key), std::move(value)})->value;
}

bool Object::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

double Value::number() const {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Signed: return static_cast<double>(as_signed());
    case Kind::Float: return as_float();
    default: return 0.0;
  }
}

std::optional<std::int64_t> Value::int64() const {
  if (is_signed()) return as_signed();
  if (is_unsigned() && as_unsigned() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(as_unsigned());
  }
  return std::nullopt;
}

const Value& null_value() {
  static const Value null;
  return null;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* found = find(key);
  return found ? *found : null_value();
}

const Value& Value::operator[](std::size_t index) const {
  const auto* array = std::get_if<Array>(&data_);
  return array && index < array->size() ? (*array)[index] : null_value();
}

const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&data_);
  return object ? object->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  auto* object = std::get_if<Object>(&data_);
  return object ? object->find(key) : nullptr;
}

bool Value::set(std::string_view key, Value value) {
  if (is_null()) data_ = Object{};
  auto* object = std::get_if<Object>(&data_);
  if (!object) return false;
  object->set(key, std::move(value));
  return true;
}

Value Value::take(std::string_view key) {
  Value* member = find(key);
  if (!member) return Value();
  return std::exchange(*member, Value());
}

bool operator==(const Value& a, const Value& b) {
  // Canonical kinds: Unsigned holds every non-negative integer and Signed every negative
  // one, so values of different kinds are never equal. Floats compare by value (0.0 == -0.0).
  return a.data_ == b.data_;
}

namespace {

std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

std::size_t hash_value(const Value& value) {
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
    case Kind::String: h = mix(h, std::hash<std::string>{}(value.as_string())); break;
    case Kind::Array:
      for (const Value& element : value.as_array()) h = mix(h, hash_value(element));
      break;
    case Kind::Object:
      for (const Member& m : value.as_object()) h = mix(mix(h, std::hash<std::string>{}(m.key)), hash_value(m.value));
      break;
  }
  return h;
}

}  // namespace kesu::json
