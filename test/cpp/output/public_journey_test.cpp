/*
 * Checks how parsed engine legs and journeys become public ones through format_public_leg and
 * format_public_journey, and how label_journey_endpoints rewrites the first and last leg ends from
 * request labels. Expectations compare the text of the result, in which keys appear sorted, so
 * both number spelling and key presence matter. Table cases pair an engine input with one output
 * member. Separate tables check members that must be left out rather than set to null.
 */
#include "output/public_journey.h"

#include <gtest/gtest.h>

#include "json/json_text.h"

namespace kesu::output {
namespace {

using json_text::read;
using json_text::text;

// The engine text is parsed into a local Value because formatting takes it by reference and may
// move members out of it.
Value leg(std::string_view engine, bool include_geometry = true) {
  Value value = read(engine);
  return format_public_leg(value, include_geometry);
}

Value journey(std::string_view engine, bool include_geometry = true) {
  Value value = read(engine);
  return format_public_journey(value, include_geometry);
}

// A ride leg in full: 480 departure minutes × 60 = 28800 s (08:00:00) and arrival 28980 s give
// durationSeconds 180, not the 99 in durationMinutes. Ids holding the separator split into feed
// and id, and plain ids get a null feed. The empty shortName lets name fall back to longName, and
// the intermediate arrival 28860.5 rounds to 28861, 08:01:01.
TEST(PublicLeg, WholeTransitAndWalkLegs) {
  EXPECT_EQ(text(leg(R"({"kind":"ride","departureMinutes":480,"arrival":28980,"durationMinutes":99,
      "fromStopId":"f\u001fA","fromName":"Alpha","to":{"stopId":"B","label":"Beta","coordinate":[8.5,49.5]},
      "routeId":"f\u001fR","route":{"shortName":"","longName":"Long","color":"ff0000"},"routeType":3,
      "tripId":"f\u001fT","headsign":"H","distanceKm":1.5,"sourceEqualTime":false,"bridgedUntimedGapCount":2,
      "intermediateStops":[{"stopId":"M","arrival":28860.5,"departure":"x"}],"fare":null,
      "coordinates":[[8.4,49.4],[8.5,49.5]]})")),
            R"({"arrivalTime":"08:03:00","departureTime":"08:00:00","directionId":null,"distanceMeters":1500,"durationSeconds":180,)"
            R"("fare":null,"from":{"name":"Alpha","stop":{"feed":"f","id":"A"}},)"
            R"("geometry":{"coordinates":[[8.4,49.4],[8.5,49.5]],"type":"LineString"},"headsign":"H",)"
            R"("intermediateStops":[{"arrivalTime":"08:01:01","departureTime":null,"stop":{"feed":null,"id":"M"}}],)"
            R"("quality":{"geometry":"unknown","schedule":"source_time_limitations"},)"
            R"("route":{"color":"ff0000","id":{"feed":"f","id":"R"},"longName":"Long","name":"Long","shortName":"",)"
            R"("type":3},"service":null,"serviceDate":null,"to":{"coordinate":[8.5,49.5],"name":"Beta",)"
            R"("stop":{"feed":null,"id":"B"}},"trip":{"feed":"f","id":"T"},"tripShortName":null,"type":"transit"})");

  // A leg with no kind is a walk. With only a departure, arrivalTime is null, 2 min give 120 s,
  // and −12.5 m rounds away from zero to −13. The street access cost becomes a component (30.5 s
  // to 31, 0.25 km to 250 m) whose string sources are sorted and deduplicated while 1 and 1.0 both
  // stay. The empty station cost still yields a component of nulls, and the empty other cost
  // yields none.
  EXPECT_EQ(text(leg(R"({"departure":100,"durationMinutes":2,"distanceMeters":-12.5,"geometrySource":"osm",
      "streetPathVerified":true,"stationAccessStatus":"mapped","stationPathSources":["gtfs_pathway_estimated"],
      "accessCost":{"street":{"seconds":30.5,"distanceKm":0.25,"sources":["B","A",1,"B",1.0,"A"]},"station":{},"other":{}},
      "endpointConnector":{"coordinates":[[8.4,49.4],[8.4,49.41]]}})", false)),
            R"({"arrivalTime":null,"components":[{"distanceMeters":250,"durationSeconds":31,"sources":["A","B",1,1.0],)"
            R"("type":"street"},{"distanceMeters":null,"durationSeconds":null,"type":"station"}],)"
            R"("departureTime":"00:01:40","distanceMeters":-13,"durationSeconds":120,)"
            R"("endpointConnector":{"distanceKm":1.1119508023345526,"source":"coordinate-snap","streetPathVerified":false},)"
            R"("from":{},"quality":{"geometrySource":"osm","stationPath":"inferred","stationTime":"estimated",)"
            R"("streetGeometry":"verified"},"to":{},"type":"walk"})");
}

// A null kind falls back to the type member, an absent or non-string kind gives walk, and an
// unknown kind string passes through unchanged.
TEST(PublicLeg, KindsTimesAndRouteFallbacks) {
  struct Case {
    const char* engine;
    const char* key;
    const char* value;
  };
  // A departureMinutes set to a non-number gives a null time, but a null one falls back to
  // startMinutes. A string distanceMeters instead falls through to distanceKm (2 km, 2000 m). The
  // route name is its longName, else routeShortName, and routeColor fills a null color. A nonzero
  // bridged gap count or an equal source time marks the schedule source_time_limitations.
  const Case cases[] = {
      {R"({"kind":null,"type":"ride"})", "type", R"("transit")"},
      {R"({})", "type", R"("walk")"},
      {R"({"kind":5,"type":"ride"})", "type", R"("walk")"},
      {R"({"kind":"ferry"})", "type", R"("ferry")"},
      {R"({"kind":"ferry"})", "quality", R"({"geometrySource":"unknown","streetGeometry":"unverified"})"},
      {R"({"departureMinutes":"8","startMinutes":10})", "departureTime", "null"},
      {R"({"departureMinutes":null,"startMinutes":10})", "departureTime", R"("00:10:00")"},
      {R"({"departure":100,"durationMinutes":1.5})", "durationSeconds", "90"},
      {R"({"distanceMeters":"1","distanceKm":2})", "distanceMeters", "2000"},
      {R"({"kind":"ride","route":{"longName":"L"},"routeShortName":"S"})", "route",
       R"({"color":null,"id":null,"longName":"L","name":"L","shortName":null,"type":null})"},
      {R"({"kind":"ride","route":{"color":null},"routeShortName":"S","routeColor":"c"})", "route",
       R"({"color":"c","id":null,"longName":null,"name":"S","shortName":null,"type":null})"},
      {R"({"kind":"ride","sourceEqualTime":true})", "quality", R"({"geometry":"unknown","schedule":"source_time_limitations"})"},
      {R"({"kind":"ride","bridgedUntimedGapCount":0})", "quality", R"({"geometry":"unknown","schedule":"timetable"})"},
      {R"({"stationAccessStatus":"source_path","transferSource":"gtfs_pathway_estimated"})", "quality",
       R"({"geometrySource":"unknown","stationPath":"source_path","stationTime":"estimated","streetGeometry":"unverified"})"},
      {R"({"from":"A","fromStopId":null,"fromName":null})", "from", R"({"name":null,"stop":{"feed":null,"id":"A"}})"},
      {R"({"from":"A","fromStopId":""})", "from", R"({"stop":null})"},
  };
  // Each case reads one member of the formatted leg, and the engine text is streamed so a failure
  // names its input.
  for (const Case& c : cases) EXPECT_EQ(text(leg(c.engine)[c.key]), c.value) << c.engine;

  // Keys that are absent from the public leg.
  const Case absent[] = {
      {R"({"kind":"ride","fare":1,"intermediateStops":{}})", "intermediateStops", ""},
      {R"({"kind":"walk","fare":1})", "fare", ""},
      {R"({"kind":"walk","accessCost":[]})", "components", ""},
      {R"({"endpointConnector":{"coordinates":[[8.4,49.4],[8.4,49.4]]}})", "endpointConnector", ""},
      {R"({"endpointConnector":{"coordinates":[[8.4,49.4],[8.4,49.4,0]]}})", "endpointConnector", ""},
      {R"({"coordinates":[[8.4,49.4]]})", "geometry", ""},
      {R"({"coordinates":[[8.4,49.4],[8.4,49.5,3]]})", "geometry", ""},
      {R"({"distanceKm":"2"})", "distanceMeters", ""},
  };
  // These members are omitted rather than nulled: non-array intermediateStops, a fare on a walk
  // leg, a non-object accessCost, a connector whose points coincide or differ in dimension,
  // one-point or mixed-dimension geometry, and a string distanceKm.
  for (const Case& c : absent) EXPECT_FALSE(leg(c.engine).contains(c.key)) << c.engine;
  EXPECT_FALSE(leg(R"({"coordinates":[[8.4,49.4],[8.4,49.5]]})", false).contains("geometry"));
}

// Formatting with geometry moves the coordinates out of the engine value and leaves null there, so
// callers must not expect the engine leg to keep its polyline.
TEST(PublicLeg, PolylineIsMovedOutOfTheEngineLeg) {
  Value engine = read(R"({"coordinates":[[8.4,49.4],[8.4,49.5]]})");
  const Value formatted = format_public_leg(engine, true);
  EXPECT_EQ(text(formatted["geometry"]["coordinates"]), "[[8.4,49.4],[8.4,49.5]]");
  EXPECT_EQ(text(engine), R"({"coordinates":null})");
}

TEST(PublicJourney, TimesBoardingsAndTransfers) {
  struct Case {
    const char* engine;
    const char* key;
    const char* value;
  };
  // Without a boardings member, boardings counts the transit legs and transfers is one less. An
  // explicit transfers of 1.5 rounds to 2, while boardings 2.9 drops to 2, and −3 boardings clamp
  // to 0 with zero transfers. Minute fields are scaled by 60, and an explicit rideSeconds is kept.
  // The extreme times expect int64-saturated sums and a waiting time floored at 0.
  const Case cases[] = {
      // Two transit legs, no "boardings": two boardings, one transfer.
      {R"({"departure":0,"arrival":60,"legs":[{"kind":"ride"},{"kind":"ride"}]})", "boardings", "2"},
      {R"({"departure":0,"arrival":60,"legs":[{"kind":"ride"},{"kind":"ride"}]})", "transfers", "1"},
      {R"({"departure":0,"arrival":60,"legs":[{"kind":"ride"},{"kind":"ride"}],"transfers":0})", "transfers", "0"},
      {R"({"departure":0,"arrival":60,"transfers":"1"})", "transfers", "null"},
      {R"({"departure":0,"arrival":60,"transfers":1.5})", "transfers", "2"},
      {R"({"departure":0,"arrival":60,"boardings":2.9})", "boardings", "2"},
      {R"({"departure":0,"arrival":60,"boardings":-3})", "boardings", "0"},
      {R"({"departure":0,"arrival":60,"boardings":0})", "transfers", "0"},
      {R"({"departMinutes":1,"arriveMinutes":2})", "durationSeconds", "60"},
      {R"({"departure":0,"arrival":60,"walkMinutes":2})", "walkingSeconds", "120"},
      {R"({"departure":0,"arrival":60})", "walkingSeconds", "null"},
      {R"({"departure":0,"arrival":60,"rideSeconds":7,"waitMinutes":0.5})", "ridingSeconds", "7"},
      {R"({"departure":0,"arrival":60,"rideSeconds":7,"waitMinutes":0.5})", "waitingSeconds", "30"},
      // Saturating arithmetic where the engine times are extreme.
      {R"({"departure":-9223372036854775808,"arrival":9223372036854775807})", "durationSeconds", "9223372036854775807"},
      {R"({"departure":1e300,"arrival":-1e300,"legs":[{"departure":-1e300,"arrival":1e300}]})", "waitingSeconds", "0"},
      {R"({"departure":-1e300,"arrival":1e300,"legs":[{"kind":"ride","departure":0,"arrival":1e300},
          {"departure":0,"arrival":1e300}]})", "ridingSeconds", "9223372036854775807"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(journey(c.engine)[c.key]), c.value) << c.engine;
}

// Leg sums override the journey's own walkingSeconds 5. Waiting is the duration less walking,
// riding and driving: 1800 − 300 − 1200 = 300, with the bike leg counting toward none of them.
TEST(PublicJourney, LegSumsAndSegments) {
  const Value j = journey(R"({"departure":0,"arrival":1800,"walkingSeconds":5,"legs":[
      {"kind":"walk","departure":0,"arrival":300},{"kind":"ride","departure":300,"arrival":1500},
      {"kind":"bike","departure":1500,"arrival":1900}]})");
  EXPECT_EQ(text(j["walkingSeconds"]), "300");
  EXPECT_EQ(text(j["ridingSeconds"]), "1200");
  EXPECT_EQ(text(j["waitingSeconds"]), "300");
  EXPECT_FALSE(j.contains("drivingSeconds"));
  // drivingSeconds appears only with a drive leg. Its 120 s exceed the 100 s duration, so waiting
  // floors at 0.
  const Value over = journey(R"({"departure":0,"arrival":100,"legs":[{"kind":"drive","durationMinutes":2}]})");
  EXPECT_EQ(text(over["drivingSeconds"]), "120");
  EXPECT_EQ(text(over["waitingSeconds"]), "0");

  // The journey's own legs first, then each segment's; a segment without arrival adds none.
  const Value joined = journey(R"({"departure":0,"arrival":9,"legs":[{"kind":"a"}],"segments":[
      {"departure":0,"legs":[{"kind":"b"}]},{"departure":0,"arrival":1,"legs":[{"kind":"c"}],
      "segments":[{"departure":0,"arrival":1,"legs":[{"kind":"d"}]}]},5]})");
  // Segment b has no arrival and 5 is not an object, so only a, c and the nested d contribute
  // legs.
  std::string kinds;
  for (const Value& l : joined["legs"].as_array()) kinds += l["type"].as_string();
  EXPECT_EQ(kinds, "acd");

  // Journeys that cannot be placed in time, that are blocked, or that are not objects format to
  // null.
  for (const char* unplaced : {"null", R"({"status":"blocked","departure":0,"arrival":1})", R"({"departure":0})",
                               R"({"arrival":1,"departureMinutes":"1"})", "[]"}) {
    EXPECT_TRUE(journey(unplaced).is_null()) << unplaced;
  }
}

TEST(PublicJourney, EndpointLabelsFromTheRequest) {
  struct Case {
    const char* from;       // the first leg's public "from"
    const char* origin;     // the request's origin
    const char* labelled;   // the "from" afterwards
  };
  // The last case shows that a null from is replaced wholly by the origin label.
  const Case cases[] = {
      // Same stop: the request's name wins.
      {R"({"stop":{"feed":null,"id":"A"},"name":"x"})", R"({"stopId":"A","name":"Home"})",
       R"({"name":"Home","stop":{"feed":null,"id":"A"}})"},
      // Another stop: left as it was.
      {R"({"stop":{"feed":null,"id":"B"},"name":"x"})", R"({"stopId":"A","name":"Home"})",
       R"({"name":"x","stop":{"feed":null,"id":"B"}})"},
      // No stop of its own: the label's stop, name and coordinate fill it.
      {R"({"name":null})", R"({"stopId":"A","coordinate":[1,2]})", R"({"coordinate":[1,2],"stop":{"feed":null,"id":"A"}})"},
      // No stop but a coordinate: only stop and name are taken.
      {R"({"coordinate":[3,4]})", R"({"stopId":"A","name":"N","coordinate":[1,2]})",
       R"({"coordinate":[3,4],"name":"N","stop":{"feed":null,"id":"A"}})"},
      {"null", R"({"name":"N"})", R"({"name":"N"})"},
  };
  for (const Case& c : cases) {
    // Each from is wrapped in a one-leg journey and labelled with a null destination, so only the
    // origin applies.
    Value j = read(std::string(R"({"legs":[{"from":)") + c.from + R"(,"to":{}}]})");
    label_journey_endpoints(j, read(c.origin), Value());
    EXPECT_EQ(text(j["legs"][0]["from"]), c.labelled) << c.from << " with " << c.origin;
  }
  // One leg is both first and last; a journey without legs is left alone.
  Value one = read(R"({"legs":[{"from":{},"to":{}}]})");
  label_journey_endpoints(one, read(R"({"name":"O"})"), read(R"({"name":"D"})"));
  EXPECT_EQ(text(one), R"({"legs":[{"from":{"name":"O"},"to":{"name":"D"}}]})");
  Value none = read(R"({"legs":[]})");
  label_journey_endpoints(none, read(R"({"name":"O"})"), Value());
  EXPECT_EQ(text(none), R"({"legs":[]})");
}

}  // namespace
}  // namespace kesu::output
