// Engine journeys and legs into their public form.
#include "output/public_journey.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "output/document_limits.h"
#include "output/public_values.h"

namespace kesu::output {

namespace {

using json::Array;

bool is_string(const Value& value, std::string_view text) {
  const auto s = value.string_if();
  return s.has_value() && *s == text;
}

// The value when set, else null.
Value copy_or_null(const Value& object, std::string_view key) { return object[key]; }

// A copy of the array ordered by the compact text of its elements (byte order, stable),
// with consecutive equal elements dropped.
Value sorted_sources(const Array& sources) {
  // Each element's compact text is written once and used as its sort key, so elements are compared
  // byte by byte.
  std::vector<std::pair<std::string, const Value*>> keyed;
  keyed.reserve(sources.size());
  for (const Value& source : sources) keyed.emplace_back(json::write_json(source), &source);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Array out;
  for (const auto& [text, source] : keyed) {
    // Only an element equal to the one kept just before it is dropped. An equal element that is
    // not adjacent after sorting stays.
    if (!out.empty() && out.back() == *source) continue;
    out.push_back(*source);
  }
  return out;
}

Value access_component(std::string_view name, const Value& entry) {
  Value component = Value::object();
  component.set("type", name);
  // A non-number gives no rounded value, so durationSeconds becomes null.
  const auto seconds = round_number(entry["seconds"]);
  component.set("durationSeconds", seconds ? Value(*seconds) : Value());
  const Value& km = entry["distanceKm"];
  // Example: 0.25 km gives 250 metres. A distance that is not a number gives null.
  component.set("distanceMeters", km.is_number() ? Value(round_saturating(km.number() * 1000.0)) : Value());
  if (entry["sources"].is_array()) component.set("sources", sorted_sources(entry["sources"].as_array()));
  return component;
}

bool any_string_element(const Value& array, std::string_view text) {
  if (!array.is_array()) return false;
  return std::any_of(array.as_array().begin(), array.as_array().end(),
                     [&](const Value& element) { return is_string(element, text); });
}

void add_transit_fields(json::ObjectBuilder& out, const Value& leg, std::string_view geometry_source) {
  const Value& route = leg["route"];
  Value public_route = Value::object();
  public_route.set("id", public_stop_reference(leg["routeId"]));
  // The name comes from shortName when set, else longName, then the leg's routeShortName. An
  // empty-string name falls back to longName, which may itself be null.
  Value name = route.is_set("shortName") ? route["shortName"] : route["longName"];
  Value color = route["color"];
  Value type = route["type"];
  if (name.is_null()) name = leg["routeShortName"];
  if (color.is_null()) color = leg["routeColor"];
  if (type.is_null()) type = leg["routeType"];
  if (is_string(name, "")) name = route["longName"];
  public_route.set("name", std::move(name));
  public_route.set("color", std::move(color));
  public_route.set("type", std::move(type));
  public_route.set("shortName", copy_or_null(route, "shortName"));
  public_route.set("longName", copy_or_null(route, "longName"));
  out.set("route", std::move(public_route));

  out.set("trip", public_stop_reference(leg["tripId"]));
  out.set("service", public_stop_reference(leg["serviceId"]));
  // Each of these is copied as is, and is null when absent.
  for (const char* key : {"serviceDate", "directionId", "headsign", "tripShortName"}) out.set(key, copy_or_null(leg, key));

  if (leg["intermediateStops"].is_array()) {
    Array stops;
    for (const Value& stop : leg["intermediateStops"].as_array()) {
      Value place = public_place_label(stop);
      // Intermediate stop times are rounded to whole seconds before formatting. A time that is not
      // a number gives null.
      const auto arrival = round_number(stop["arrival"]);
      const auto departure = round_number(stop["departure"]);
      place.set("arrivalTime", arrival ? format_clock_time(*arrival) : Value());
      place.set("departureTime", departure ? format_clock_time(*departure) : Value());
      stops.push_back(std::move(place));
    }
    out.set("intermediateStops", std::move(stops));
  }

  Value quality = Value::object();
  quality.set("geometry", geometry_source);
  const Value& gaps = leg["bridgedUntimedGapCount"];
  // Either condition marks the schedule as limited: sourceEqualTime true, or a positive gap count
  // such as 2.
  const bool limited = leg["sourceEqualTime"] == Value(true) || (gaps.is_number() && gaps.number() > 0);
  quality.set("schedule", limited ? "source_time_limitations" : "timetable");
  out.set("quality", std::move(quality));

  if (leg.contains("fare")) out.set("fare", leg["fare"]);
}

void add_access_fields(json::ObjectBuilder& out, const Value& leg, std::string_view geometry_source) {
  // Only a literal true counts, and either flag is enough.
  const bool verified = leg["streetSegmentVerified"] == Value(true) || leg["streetPathVerified"] == Value(true);
  Value quality = Value::object();
  quality.set("streetGeometry", verified ? "verified" : "unverified");
  quality.set("geometrySource", geometry_source);
  if (leg.is_set("stationAccessStatus")) {
    // Any status other than "source_path" reads as inferred. An unset status leaves stationPath
    // out.
    quality.set("stationPath", is_string(leg["stationAccessStatus"], "source_path") ? "source_path" : "inferred");
  }
  constexpr std::string_view kEstimated = "gtfs_pathway_estimated";
  // The estimated marker may come from any of three places, and one match is enough.
  if (is_string(leg["transferSource"], kEstimated) || any_string_element(leg["stationPathSources"], kEstimated) ||
      any_string_element(leg["accessCost"]["station"]["sources"], kEstimated)) {
    quality.set("stationTime", "estimated");
  }
  out.set("quality", std::move(quality));

  const Value& cost = leg["accessCost"];
  if (cost.is_object()) {
    Array components;
    // The order is fixed: street, then station. Whenever accessCost is an object, components is
    // set, even when it ends up empty.
    for (const char* name : {"street", "station"}) {
      if (cost[name].is_object()) components.push_back(access_component(name, cost[name]));
    }
    out.set("components", std::move(components));
  }
}

void add_endpoint_connector(json::ObjectBuilder& out, const Value& leg, bool include_geometry) {
  const Value& points = leg["endpointConnector"]["coordinates"];
  // Exactly two points are needed, and both must be coordinate pairs; otherwise no connector is
  // added.
  if (!points.is_array() || points.as_array().size() != 2) return;
  if (!is_coordinate_pair(points[0]) || !is_coordinate_pair(points[1])) return;
  const double lon1 = points[0][0].number(), lat1 = points[0][1].number();
  const double lon2 = points[1][0].number(), lat2 = points[1][1].number();
  // Points closer than 1e-10 degrees in both longitude and latitude add no connector.
  if (!(std::abs(lon1 - lon2) >= 1e-10 || std::abs(lat1 - lat2) >= 1e-10)) return;
  Value connector = Value::object();
  connector.set("source", "coordinate-snap");
  connector.set("streetPathVerified", false);
  connector.set("distanceKm", great_circle_km(lon1, lat1, lon2, lat2));
  // The distance is always reported, but the coordinates appear only with geometry.
  if (include_geometry) {
    connector.set("coordinates", Array{coordinate_pair_json(lon1, lat1), coordinate_pair_json(lon2, lat2)});
  }
  out.set("endpointConnector", std::move(connector));
}

bool is_polyline(const Value& coordinates) {
  // A polyline needs at least two elements, and each must be a coordinate pair.
  if (!coordinates.is_array() || coordinates.as_array().size() < 2) return false;
  return std::all_of(coordinates.as_array().begin(), coordinates.as_array().end(), is_coordinate_pair);
}

std::int64_t integer_or_zero(const Value& value) { return value.int64().value_or(0); }

// A journey's "boardings" truncated toward zero and floored at 0.
std::uint64_t truncated_boardings(const Value& value) {
  // Negative and NaN floats give 0, and so does any kind other than Unsigned or Float.
  switch (value.kind()) {
    case Value::Kind::Unsigned: return value.as_unsigned();
    case Value::Kind::Float: {
      const double d = std::trunc(value.as_float());
      if (!(d > 0)) return 0;
      // Values at or beyond 2^64 are capped at the largest uint64_t instead of overflowing the
      // cast.
      if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    default: return 0;
  }
}

void label_endpoint(Value& leg, std::string_view key, const Value& place) {
  if (!leg.is_object()) return;
  const Value label = public_place_label(place);
  // The key is created first so that the find below always returns a member.
  if (!leg.contains(key)) leg.set(key, nullptr);
  Value& endpoint = *leg.find(key);
  // When the leg already names a stop and it differs from the label's stop, the leg's endpoint is
  // kept untouched.
  const bool stop_was_set = endpoint.is_set("stop");
  if (!stop_was_set) {
    if (label.is_set("stop")) endpoint.set("stop", label["stop"]);
  } else if (!(endpoint["stop"] == label["stop"])) {
    return;
  }
  if (endpoint.is_object()) {
    // The label's name overrides the leg's. A null name on the leg is erased when the label has no
    // name.
    if (label.contains("name")) {
      endpoint.set("name", label["name"]);
    } else if (endpoint.contains("name") && endpoint["name"].is_null()) {
      endpoint.as_object().erase("name");
    }
  }
  // Remaining label members fill only a leg endpoint that had no stop and no valid coordinate.
  // Members already set on the leg are kept.
  if (!stop_was_set && !is_coordinate_pair(endpoint["coordinate"])) {
    for (const json::Member& m : label.as_object()) {
      if (!endpoint.is_set(m.key)) endpoint.set(m.key, m.value);
    }
  }
}

}  // namespace

Value coordinate_pair_json(double longitude, double latitude) { return Array{Value(longitude), Value(latitude)}; }

Value leg_endpoint_label(const Value& leg, std::string_view key) {
  // The label starts from the leg's nested endpoint object. The flat members then override it; for
  // key "from" these are "fromStopId" and "fromName".
  Value label = public_place_label(leg[key]);
  const std::string stop_id_key = std::string(key) + "StopId";
  const std::string name_key = std::string(key) + "Name";
  if (leg.is_set(stop_id_key)) label.set("stop", public_stop_reference(leg[stop_id_key]));
  // contains rather than is_set, so a null name member sets the name to null.
  if (leg.contains(name_key)) label.set("name", leg[name_key]);
  return label;
}

namespace {

// The public "type" of a leg: its "kind" (else "type") when a string, "ride" read as
// "transit"; "walk" otherwise. Points into the leg.
std::string_view public_leg_type(const Value& leg) {
  // A set "kind" wins over "type". A value that is not a string gives "walk". The returned view
  // points into the leg, so the leg must outlive it.
  const Value& kind = leg.is_set("kind") ? leg["kind"] : leg["type"];
  const auto k = kind.string_if();
  if (!k) return "walk";
  return *k == "ride" ? "transit" : *k;
}

// V is Value (the polyline is moved out of the engine leg) or const Value (it is copied).
template <class V>
Value format_leg(V& leg, bool include_geometry) {
  json::ObjectBuilder out(24);
  // The type is copied, so the comparisons below do not depend on the leg's storage while its
  // coordinates may be moved out.
  const std::string type(public_leg_type(leg));
  out.set("type", type);

  out.set("from", leg_endpoint_label(leg, "from"));
  out.set("to", leg_endpoint_label(leg, "to"));

  const Value departure = seconds_from_minutes_field(leg, "departure", "departureMinutes", "startMinutes");
  const Value arrival = seconds_from_minutes_field(leg, "arrival", "arrivalMinutes", "endMinutes");
  out.set("departureTime", format_clock_time(departure));
  out.set("arrivalTime", format_clock_time(arrival));
  Value duration;
  // With both times present, the duration is their difference; e.g. 28800 and 30600 give 1800.
  // Otherwise durationMinutes × 60 is used, e.g. 2.5 gives 150. Without either, the duration is
  // null.
  if (!departure.is_null() && !arrival.is_null()) {
    duration = saturating_sub(*arrival.int64(), *departure.int64());
  } else if (leg["durationMinutes"].is_number()) {
    duration = round_saturating(leg["durationMinutes"].number() * 60.0);
  }
  out.set("durationSeconds", std::move(duration));

  // distanceMeters wins over distanceKm; with neither, the member is left out.
  if (auto meters = round_number(leg["distanceMeters"])) {
    out.set("distanceMeters", *meters);
  } else if (leg["distanceKm"].is_number()) {
    out.set("distanceMeters", round_saturating(leg["distanceKm"].number() * 1000.0));
  }

  const auto source = leg["geometrySource"].string_if();
  const std::string_view geometry_source = source ? *source : "unknown";
  // Every type other than transit, such as walk or drive, gets the access fields.
  if (type == "transit") {
    add_transit_fields(out, leg, geometry_source);
  } else {
    add_access_fields(out, leg, geometry_source);
  }

  add_endpoint_connector(out, leg, include_geometry);

  if (include_geometry && is_polyline(leg["coordinates"])) {
    Value geometry = Value::object();
    geometry.set("type", "LineString");
    // The const instantiation copies the polyline. The other moves it out of the engine leg,
    // leaving null there.
    if constexpr (std::is_const_v<V>) {
      geometry.set("coordinates", leg["coordinates"]);
    } else {
      geometry.set("coordinates", leg.take("coordinates"));
    }
    out.set("geometry", std::move(geometry));
  }
  return out.finish();
}

// A journey's departure and arrival in seconds; none for a journey that formats to null: null,
// "blocked", or without departure or arrival.
struct JourneyTimes {
  Value departure, arrival;
};
std::optional<JourneyTimes> placed_times(const Value& journey) {
  // A null or blocked journey, or one missing a time, formats to null.
  if (journey.is_null() || is_string(journey["status"], "blocked")) return std::nullopt;
  JourneyTimes times{seconds_from_minutes_field(journey, "departure", "departureMinutes", "departMinutes"),
                     seconds_from_minutes_field(journey, "arrival", "arrivalMinutes", "arriveMinutes")};
  if (times.departure.is_null() || times.arrival.is_null()) return std::nullopt;
  return times;
}

template <class V>
Value format_journey(V& journey, bool include_geometry) {
  const std::optional<JourneyTimes> times = placed_times(journey);
  if (!times) return nullptr;
  const Value& departure = times->departure;
  const Value& arrival = times->arrival;

  Array legs;
  if (auto* engine_legs = journey.find("legs"); engine_legs && engine_legs->is_array()) {
    // For a const journey the legs bind as const, so format_leg copies geometry instead of moving
    // it.
    for (auto& leg : engine_legs->as_array()) legs.push_back(format_leg(leg, include_geometry));
  }
  if (auto* segments = journey.find("segments"); segments && segments->is_array()) {
    for (auto& segment : segments->as_array()) {
      // Segments are formatted as journeys in their own right. One that formats to null adds no
      // legs, and segment legs follow the journey's own legs.
      Value formatted = format_journey(segment, include_geometry);
      if (!formatted.is_object()) continue;
      // Every object returned by format_journey has "legs", so this find is not null.
      for (Value& leg : formatted.find("legs")->as_array()) legs.push_back(std::move(leg));
    }
  }

  // An explicit numeric boardings wins; otherwise the formatted transit legs are counted.
  const std::uint64_t boardings =
      journey["boardings"].is_number()
          ? truncated_boardings(journey["boardings"])
          : std::uint64_t(std::count_if(legs.begin(), legs.end(), [](const Value& leg) { return is_string(leg["type"], "transit"); }));

  const std::int64_t duration = saturating_sub(*arrival.int64(), *departure.int64());
  json::ObjectBuilder out(12);
  out.set("departureTime", format_clock_time(departure));
  out.set("arrivalTime", format_clock_time(arrival));
  out.set("durationSeconds", duration);
  out.set("walkingSeconds", seconds_from_minutes_field(journey, "walkingSeconds", "walkMinutes"));
  out.set("waitingSeconds", seconds_from_minutes_field(journey, "waitingSeconds", "waitMinutes"));
  out.set("ridingSeconds", seconds_from_minutes_field(journey, "rideSeconds", "rideMinutes"));
  out.set("boardings", boardings);
  // Example: 3 boardings give 2 transfers, and 0 boardings give 0. An explicit "transfers" member
  // below overrides this.
  out.set("transfers", boardings == 0 ? 0 : boardings - 1);

  // When there are legs, the sums of leg durations replace the journey's own walking, waiting and
  // riding figures.
  if (!legs.empty()) {
    std::int64_t riding = 0, walking = 0, driving = 0;
    for (const Value& leg : legs) {
      const std::int64_t seconds = integer_or_zero(leg["durationSeconds"]);
      if (is_string(leg["type"], "transit")) riding = saturating_add(riding, seconds);
      if (is_string(leg["type"], "walk")) walking = saturating_add(walking, seconds);
      if (is_string(leg["type"], "drive")) driving = saturating_add(driving, seconds);
    }
    out.set("walkingSeconds", walking);
    out.set("ridingSeconds", riding);
    // Example: 3600 s duration, 2400 riding and 600 walking leave 600 waiting. Legs of other types
    // count as waiting, and a negative result is floored at 0.
    const std::int64_t waiting = saturating_sub(duration, saturating_add(saturating_add(riding, walking), driving));
    out.set("waitingSeconds", std::max<std::int64_t>(waiting, 0));
    // drivingSeconds appears only when some drive leg has a positive duration.
    if (driving > 0) out.set("drivingSeconds", driving);
  }
  if (journey.contains("transfers")) {
    // A transfers member that is not a number gives null, even though boardings was counted.
    const auto transfers = round_number(journey["transfers"]);
    out.set("transfers", transfers ? Value(*transfers) : Value());
  }
  out.set("legs", std::move(legs));
  return out.finish();
}

}  // namespace

Value format_public_leg(Value& leg, bool include_geometry) { return format_leg(leg, include_geometry); }

namespace {

std::uint64_t legs_cost(const Value& journey) {
  // A journey that formats to null costs nothing, matching format_journey.
  if (!placed_times(journey)) return 0;
  std::uint64_t cost = 0;
  if (const Value& legs = journey["legs"]; legs.is_array()) {
    for (const Value& leg : legs.as_array()) {
      cost += kLegCostBytes;
      const Value& stops = leg["intermediateStops"];
      // Only transit legs are charged for their intermediate stops, because only transit legs
      // format them.
      if (stops.is_array() && public_leg_type(leg) == "transit") cost += kStopCostBytes * stops.as_array().size();
    }
  }
  if (const Value& segments = journey["segments"]; segments.is_array()) {
    // Segments are charged recursively, as format_journey adds their legs.
    for (const Value& segment : segments.as_array()) cost += legs_cost(segment);
  }
  return cost;
}

}  // namespace

std::uint64_t journey_format_cost(const Value& journey, std::uint64_t label_bytes) {
  const std::uint64_t legs = legs_cost(journey);
  // A zero leg cost charges no label bytes. Otherwise the label bytes are added once per journey.
  return legs == 0 ? 0 : legs + label_bytes;  // a journey with a leg is labelled
}

RouteFormatCost route_format_cost(const Value& primary, const json::Array* candidates, const Value& origin,
                                  const Value& destination) {
  const std::uint64_t labels = label_cost(origin) + label_cost(destination);
  // The primary journey is always charged.
  RouteFormatCost out{journey_format_cost(primary, labels), {}};
  if (candidates) {
    out.repeats_primary.reserve(candidates->size());
    for (const Value& candidate : *candidates) {
      // repeats_primary holds one flag per candidate, in order. Candidates equal to the primary
      // are flagged and not charged again.
      out.repeats_primary.push_back(candidate == primary);
      if (!out.repeats_primary.back()) out.cost += journey_format_cost(candidate, labels);
    }
  }
  return out;
}

std::uint64_t label_cost(const Value& place) {
  // Each label's charge is capped at kMaxRepeatedValueBytes.
  return std::min<std::uint64_t>(json::write_json(public_place_label(place)).size(), kMaxRepeatedValueBytes);
}

Value format_public_journey(Value& journey, bool include_geometry) { return format_journey(journey, include_geometry); }

Value format_public_journey_copying_geometry(const Value& journey, bool include_geometry) {
  return format_journey(journey, include_geometry);
}

bool has_legs(const Value& journey) {
  const Value& legs = journey["legs"];
  return legs.is_array() && !legs.as_array().empty();
}

void check_place_label(const Value& place, std::string_view what) {
  check_repeated_value(public_place_label(place), std::string(what) + " label");
}

void EndpointLabeller::operator()(Value& journey) {
  // Journeys without legs are neither checked nor labelled.
  if (!has_legs(journey)) return;
  if (!checked_) {
    check_place_label(origin_, "origin");
    check_place_label(destination_, "destination");
    // checked_ is set only after both checks return, so the label checks run once per labeller, on
    // the first journey with legs.
    checked_ = true;
  }
  label_journey_endpoints(journey, origin_, destination_);
}

void label_journey_endpoints(Value& journey, const Value& origin, const Value& destination) {
  if (!has_legs(journey)) return;
  Value* legs = journey.find("legs");
  // The first leg gets "from" and the last gets "to"; a single-leg journey gets both on the same
  // leg.
  label_endpoint(legs->as_array().front(), "from", origin);
  label_endpoint(legs->as_array().back(), "to", destination);
}

}  // namespace kesu::output
