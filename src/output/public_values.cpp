// Seconds fields, clock texts, stop keys, place labels and query normalisation.
#include "output/public_values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kesu::output {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

// A NaN gives 0. Otherwise the value rounds first and clamps second, so 2.5 gives 3 and -2.5 gives
// -3.
std::int64_t round_saturating(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);  // halves away from zero
  // 9223372036854775808.0 is 2^63, the first double above the int64 range, so casting it would be
  // undefined and it saturates instead. -2^63 is exactly kMin, so returning kMin at that bound is
  // exact.
  if (r >= 9223372036854775808.0) return kMax;
  if (r <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> round_number(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Unsigned: return value.as_unsigned() > std::uint64_t(kMax) ? kMax : std::int64_t(value.as_unsigned());
    case Value::Kind::Signed: return value.as_signed();
    case Value::Kind::Float: return round_saturating(value.as_float());
    default: return std::nullopt;
  }
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Only a positive b can push the sum past the top, and only a negative one past the bottom, so
  // the sign of b picks the bound. For example, kMax + 1 gives kMax.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  // Subtracting a negative b is what overflows upward. For example, 0 - kMin gives kMax.
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMax : kMin;
  return difference;
}

Value seconds_from_minutes_field(const Value& object, std::string_view seconds_key, std::string_view first_minutes_key,
                                 std::string_view second_minutes_key) {
  if (!seconds_key.empty()) {
    // A seconds field that is set but not a number falls through to the minutes keys rather than
    // giving null.
    if (auto rounded = round_number(object[seconds_key])) return *rounded;
  }
  const Value* minutes = nullptr;
  // Once the first minutes key is set, the second is never consulted, even when the first is not a
  // number; that case gives null. A value of 1.5 minutes gives 90 seconds.
  if (object.is_set(first_minutes_key)) {
    minutes = &object[first_minutes_key];
  } else if (!second_minutes_key.empty() && object.is_set(second_minutes_key)) {
    minutes = &object[second_minutes_key];
  }
  if (minutes == nullptr || !minutes->is_number()) return nullptr;
  return round_saturating(minutes->number() * 60.0);
}

Value format_clock_time(const Value& seconds) {
  const auto s = seconds.int64();
  if (!s) return nullptr;
  const bool negative = *s < 0;
  // The magnitude is negated in unsigned arithmetic so that kMin does not overflow. For example,
  // -3661 gives "-01:01:01".
  const std::uint64_t magnitude = negative ? 0 - std::uint64_t(*s) : std::uint64_t(*s);
  // The buffer holds a sign, up to 20 hour digits and ":MM:SS".
  char text[40];
  char* t = text;
  if (negative) *t++ = '-';
  const std::uint64_t hours = magnitude / 3600;
  // Hours are padded to two digits but never cut, so 360000 seconds gives "100:00:00".
  if (hours < 10) *t++ = '0';
  t = std::to_chars(t, text + sizeof text, hours).ptr;
  for (const std::uint64_t part : {magnitude % 3600 / 60, magnitude % 60}) {
    *t++ = ':';
    *t++ = char('0' + part / 10);
    *t++ = char('0' + part % 10);
  }
  return std::string(text, t);
}

Value public_stop_reference(const Value& key) {
  const auto text = key.string_if();
  if (!text || text->empty()) return nullptr;
  Value reference = Value::object();
  // The split is at the first separator only, so any later separators stay inside the id.
  const auto separator = text->find(kFeedSeparator);
  if (separator == std::string::npos) {
    reference.set("feed", nullptr);
    reference.set("id", *text);
  } else {
    reference.set("feed", text->substr(0, separator));
    reference.set("id", text->substr(separator + 1));
  }
  return reference;
}

std::string join_feed_stop_key(std::optional<std::string_view> feed, std::string_view id) {
  if (!feed) return std::string(id);
  std::string key;
  key.reserve(feed->size() + 1 + id.size());
  key.append(*feed).push_back(kFeedSeparator);
  key.append(id);
  return key;
}

bool is_coordinate_pair(const Value& value) {
  if (!value.is_array() || value.as_array().size() != 2) return false;
  for (const Value& n : value.as_array()) {
    if (!n.is_number() || !std::isfinite(n.number())) return false;
  }
  return true;
}

double great_circle_km(double longitude1, double latitude1, double longitude2, double latitude2) {
  constexpr double kPi = 3.141592653589793;
  const auto radians = [](double degrees) { return degrees * kPi / 180.0; };
  const double phi1 = radians(latitude1), phi2 = radians(latitude2);
  const double half_dphi = std::sin((phi2 - phi1) / 2.0);
  const double half_dlambda = std::sin((radians(longitude2) - radians(longitude1)) / 2.0);
  const double a = half_dphi * half_dphi + std::cos(phi1) * std::cos(phi2) * (half_dlambda * half_dlambda);
  return 12742.0176 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
}

Value public_place_label(const Value& place) {
  Value label = Value::object();
  // Later steps overwrite "stop", so a present "stopId" wins over a string place, which wins over
  // a "stop" object. A "stopId" that is present but not a string still sets "stop" to null.
  if (place["stop"].is_object()) label.set("stop", place["stop"]);
  if (place.is_string()) label.set("stop", public_stop_reference(place));
  if (place.contains("stopId")) label.set("stop", public_stop_reference(place["stopId"]));
  if (place.is_set("name")) {
    label.set("name", place["name"]);
  } else if (place.is_set("label")) {
    label.set("name", place["label"]);
  }
  if (is_coordinate_pair(place["coordinate"])) {
    label.set("coordinate", place["coordinate"]);
  } else if (is_coordinate_pair(place)) {
    label.set("coordinate", place);
  }
  return label;
}

namespace {

// Checks and rewrites the "stop" member of one object.
Result<void> normalize_stop_member(Value& object) {
  // "stop" is removed before it is checked, so an invalid reference leaves the object without it
  // as well as without a "stopId".
  const Value stop = object.take("stop");
  object.as_object().erase("stop");
  const auto id = stop["id"].string_if();
  if (!id || id->empty()) return CallError::generic("stop.id must be a nonempty string");
  if (object.contains("stopId")) return CallError::generic("Supply stop or stopId, not both");
  const Value& feed = stop["feed"];
  if (!feed.is_null() && !feed.is_string()) return CallError::generic("stop.feed must be a string or null");
  const auto feed_text = feed.string_if();
  // An empty feed and any separator in the id or feed are refused. That way the joined key splits
  // back into the same feed and id in public_stop_reference.
  if (id->find(kFeedSeparator) != std::string::npos ||
      (feed_text && (feed_text->empty() || feed_text->find(kFeedSeparator) != std::string::npos))) {
    return CallError::generic("Invalid public stop reference");
  }
  // A null feed gives the bare id as the key.
  object.set("stopId", join_feed_stop_key(feed_text, *id));
  return {};
}

}  // namespace

Result<void> normalize_public_query(Value& value) {
  if (value.is_array()) {
    for (Value& element : value.as_array()) {
      if (auto done = normalize_public_query(element); !done.ok()) return done;
    }
  } else if (value.is_object()) {
    // The member is rewritten before the members are walked, so the removed "stop" object is never
    // recursed into.
    if (value.contains("stop")) {
      if (auto done = normalize_stop_member(value); !done.ok()) return done;
    }
    // The walk stops at the first failing member; members earlier in the order stay rewritten.
    for (json::Member& member : value.as_object()) {
      if (auto done = normalize_public_query(member.value); !done.ok()) return done;
    }
  }
  return {};
}

}  // namespace kesu::output
