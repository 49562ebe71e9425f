/*
 * Checks the document builder for reach, isochrone, matrix, inspect and info envelopes of kind,
 * request and result. The documents helpers document, member and failure build a whole document,
 * read one member's text, or read the failure message. The matrix tests build inputs large enough
 * for the worker pool to split rows and cells, and require the parallel result to equal each
 * journey formatted, labelled and integralised one by one. The pool primitives
 * parallel_map_json_values and write_document_json are checked for order and for text that matches
 * json::write_json.
 */
#include "output/reach_matrix_documents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/worker_pool.h"
#include "json/writer.h"
#include "output/documents.h"
#include "output/public_journey.h"

namespace kesu::output {
namespace {

using json_text::read;
using json_text::text;
using namespace documents;

TEST(ReachDocument, MinutesToSeconds) {
  // Minutes become rounded seconds throughout nested arrays. Values below zero, strings and
  // booleans become null, and 0.0083333 min (about 0.5 s) rounds to 0. 153722867280912930 × 60 =
  // 9223372036854775800 is computed exactly.
  EXPECT_EQ(text(minutes_to_seconds(read(R"([[1,2.5],[null,-3],0.0083333,-0.0,"1",true,153722867280912930,1e300,-1e-300])"))),
            "[[60,150],[null,null],0,0,null,null,9223372036854775800,9223372036854775807,null]");
  // × 60 would give 9223372036854775860, which is past int64's maximum.
  EXPECT_EQ(text(minutes_to_seconds(read("153722867280912931"))), "9223372036854775807");  // saturates
}

TEST(ReachDocument, MapAndFullMembers) {
  const char* result = R"({"cutoffsMinutes":[5,10,-1],"fullAreas":null,"areas":[1],"contours":{"c":1},"fullContours":null,
      "stops":[{"stopId":"S","name":"Stop","durationMinutes":1.5},{"durationMinutes":"x"}],
      "surface":{"width":2,"height":1,"bounds":[0,0,1,1],"fullBounds":[0,0,2,2],"values":[[1,2.5]],"fullValues":[[3]],
                 "edges":null,"nodes":[]}})";
  // The map format keeps cutoffs, areas and bounds, with bounds taken from fullBounds, and leaves
  // out the surface and stop members. A cutoff of −1 gives null.
  const Value map = document(std::string(R"({"kind":"reach","request":{"reachFormat":"map"},"result":)") + result + "}");
  EXPECT_EQ(text(map["cutoffsSeconds"]), "[300,600,null]");
  EXPECT_EQ(text(map["areas"]), "[1]");
  EXPECT_EQ(text(map["bounds"]), "[0,0,2,2]");
  for (const char* absent : {"surface", "stops", "contours", "fullSurface"}) EXPECT_FALSE(map.contains(absent)) << absent;

  // The full isochrone form converts stop durations (1.5 min to 90 s, a string to null) and keeps
  // a null fullContours. It drops null surface edges and builds fullSurface from fullBounds and
  // fullValues with the shared width and height.
  const Value full = document(std::string(R"({"kind":"isochrone","result":)") + result + "}");
  EXPECT_EQ(text(full["stops"]), R"([{"durationSeconds":90,"name":"Stop","stop":{"feed":null,"id":"S"}},{"durationSeconds":null}])");
  EXPECT_EQ(text(full["contours"]), R"({"c":1})");
  EXPECT_EQ(text(full["fullContours"]), "null");
  EXPECT_EQ(text(full["areas"]), "[1]");
  EXPECT_FALSE(full.contains("scenarioStops"));
  EXPECT_EQ(text(full["surface"]), R"({"bounds":[0,0,1,1],"height":1,"nodes":[],"valuesSeconds":[[60,150]],"width":2})");
  EXPECT_EQ(text(full["fullSurface"]), R"({"bounds":[0,0,2,2],"height":1,"valuesSeconds":[[180]],"width":2})");

  // Cutoffs fall back to the query source's; a result without a surface still has one.
  EXPECT_EQ(member(R"({"kind":"reach","request":{"cutoffsMinutes":[1]},"result":{"cutoffsMinutes":"x"}})", "cutoffsSeconds"), "[60]");
  // A cutoffsMinutes in the result's query, even the scalar 2, is used before the request's.
  EXPECT_EQ(member(R"({"kind":"reach","request":{"cutoffsMinutes":[1]},"result":{"query":{"cutoffsMinutes":2}}})", "cutoffsSeconds"),
            "120");
  // With no result the surface still appears, with every member null.
  EXPECT_EQ(member(R"({"kind":"reach"})", "surface"), R"({"bounds":null,"height":null,"valuesSeconds":null,"width":null})");
  // In map form, mapBounds outranks the surface bounds.
  EXPECT_EQ(member(R"({"kind":"reach","request":{"reachFormat":"map"},"result":{"mapBounds":[9],"surface":{"bounds":[1]}}})", "bounds"),
            "[9]");
}

TEST(MatrixDocument, SparseGrid) {
  const char* request = R"({"origins":[{"point":{"stopId":"O1"},"id":"a"},"O2"],"destinations":[[8,49],{"name":"D"},{"id":null}]})";
  struct Case {
    const char* rows;
    const char* durations;
    const char* journeys;
  };
  // Rows fill a grid sized by the request's 2 origins × 3 destinations. Index 1.0 counts as 1,
  // indexes out of range (2 and −1) are dropped, and a repeated cell keeps the later row. journeys
  // appears only when some row carries one.
  const Case cases[] = {
      {R"([{"originIndex":1,"destinationIndex":2,"durationMinutes":4},{"originIndex":1.0,"destinationIndex":0,"durationMinutes":1},
          {"originIndex":2,"destinationIndex":0,"durationMinutes":1},{"originIndex":-1,"destinationIndex":0,"durationMinutes":1}])",
       "[[null,null,null],[null,null,240]]", "-"},
      {R"([{"originIndex":0,"destinationIndex":1,"durationMinutes":1},{"originIndex":0,"destinationIndex":1,"durationMinutes":2,
          "journey":{"departure":0,"arrival":60,"legs":[{"departure":0,"arrival":60}]}}])",
       "[[null,120,null],[null,null,null]]",
       R"([[null,{"arrivalTime":"00:01:00","boardings":0,"departureTime":"00:00:00","durationSeconds":60,"legs":[{"arrivalTime":"00:01:00",)"
       R"("departureTime":"00:00:00","durationSeconds":60,"from":{"stop":{"feed":null,"id":"O1"}},"quality":{"geometrySource":"unknown",)"
       R"("streetGeometry":"unverified"},"to":{"name":"D"},"type":"walk"}],"ridingSeconds":0,"transfers":0,"waitingSeconds":0,)"
       R"("walkingSeconds":60},null],[null,null,null]])"},
  };
  for (const Case& c : cases) {
    const Value doc = document(std::string(R"({"kind":"matrix","request":)") + request + R"(,"result":{"rows":)" + c.rows + "}}");
    EXPECT_EQ(text(doc["durationsSeconds"]), c.durations) << c.rows;
    EXPECT_EQ(doc.contains("journeys") ? text(doc["journeys"]) : "-", c.journeys) << c.rows;
    // Query endpoints become place labels: a point's stopId turns into a stop while its id is
    // kept, and a bare string becomes a stop id.
    EXPECT_EQ(text(doc["query"]["origins"]), R"([{"id":"a","stop":{"feed":null,"id":"O1"}},{"stop":{"feed":null,"id":"O2"}}])");
    EXPECT_EQ(text(doc["query"]["destinations"]), R"([{"coordinate":[8,49]},{"name":"D"},{"id":null}])");
  }
  // Without a request there are no origins, so the grid is empty.
  EXPECT_EQ(member(R"({"kind":"matrix","result":{"rows":[{"originIndex":0,"destinationIndex":0}]}})", "durationsSeconds"), "[]");
  // A matrix without durations gets no durationsSeconds.
  EXPECT_FALSE(document(R"({"kind":"matrix","result":{"distancesMeters":[1]}})").contains("durationsSeconds"));
  EXPECT_EQ(member(R"({"kind":"matrix","result":{"distancesMeters":null}})", "distancesMeters"), "null");
  EXPECT_EQ(member(R"({"kind":"matrix","result":{"access":{"a":1}}})", "access"), R"({"a":1})");

  // A grid larger than the kernels' own matrices is refused before it is filled.
  std::string endpoints = "[0";
  // 20000 origins × 20000 destinations make 400000000 cells.
  for (int i = 1; i < 20000; ++i) endpoints += ",0";
  endpoints += "]";
  EXPECT_EQ(failure(R"({"kind":"matrix","request":{"origins":)" + endpoints + R"(,"destinations":)" + endpoints +
                    R"(},"result":{"rows":[]}})"),
            "matrix origins x destinations must be at most 100000 cells");
}

// A dense matrix of journeys: n rows of m cells, every third cell null.
std::string dense_matrix(int n, int m) {
  std::string rows = "[";
  std::string durations = "[";
  for (int i = 0; i < n; ++i) {
    rows += i ? ",[" : "[";
    durations += i ? ",[" : "[";
    for (int j = 0; j < m; ++j) {
      // Times start at 28800 s and step 60 s per row and 1 s per cell.
      const int t = 28800 + 60 * i + j;
      rows += j ? "," : "";
      // Durations are i + j/2 minutes, printed by std::to_string with six decimals.
      durations += (j ? "," : "") + std::to_string(i + j * 0.5);
      if ((i + j) % 3 == 0) {
        rows += "null";
        continue;
      }
      rows += "{\"departure\":" + std::to_string(t) + ",\"arrival\":" + std::to_string(t + 600 + j) +
              ",\"legs\":[{\"kind\":\"ride\",\"tripId\":\"T" + std::to_string(j) + "\",\"departure\":" + std::to_string(t) +
              ",\"arrival\":" + std::to_string(t + 600 + j) + ",\"coordinates\":[[8.1,49.1],[8.2," + std::to_string(49 + i * 0.01) +
              "]]}]}";
    }
    rows += "]";
    durations += "]";
  }
  const auto endpoints = [](int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += (i ? ",\"O" : "\"O") + std::to_string(i) + "\"";
    return list + "]";
  };
  return R"({"kind":"matrix","request":{"id":1,"includeGeometry":true,"origins":)" + endpoints(n) + R"(,"destinations":)" +
         endpoints(m) +
         R"(},"result":{"durationsMinutes":)" + durations + R"(],"journeys":)" + rows + "]}}";
}

TEST(MatrixDocument, DenseJourneysEqualTheirCellsAndRowsFormattedAlone) {
  const int n = 100;
  const std::string input = dense_matrix(n, 66);  // rows and cells both split over the pool
  const Value whole = document(input);
  ASSERT_EQ(whole["journeys"].as_array().size(), std::size_t(n));
  // Cell [3][2] is 3 + 2 × 0.5 = 4 minutes, which is 240 s.
  EXPECT_EQ(text(whole["durationsSeconds"][3][2]), "240");
  // For each chosen row, a document with only that row's journeys, duration row and origin must
  // give the same journeys as the whole run.
  for (const int i : {0, 1, 57, n - 1}) {
    Value row = read(input);
    Value& cells = *row.find("result")->find("journeys");
    json::Array one_row{std::move(cells.as_array()[i])};
    cells = Value(std::move(one_row));
    Value& minutes = *row.find("result")->find("durationsMinutes");
    minutes = Value(json::Array{minutes[i]});
    Value& origins = *row.find("request")->find("origins");
    origins = Value(json::Array{origins[i]});
    const Value alone = document(json::write_json(row));
    ASSERT_EQ(text(alone["journeys"][0]), text(whole["journeys"][i])) << i;
  }

  // Every cell equals its journey formatted, labelled and integralised on this thread, one
  // after the other.
  Value engine = read(input);
  json::Array& rows = engine.find("result")->find("journeys")->as_array();
  const Value& query = whole["query"];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 66; ++j) {
      Value expected = format_public_journey(rows[i].as_array()[j], true);
      label_journey_endpoints(expected, query["origins"][i], query["destinations"][j]);
      integralize_numbers(expected);
      ASSERT_EQ(text(expected), text(whole["journeys"][i][j])) << i << " " << j;
    }
  }
}

TEST(MatrixDocument, ParallelMapKeepsOrderAtEverySize) {
  // Sizes around 64 and 128 cover empty, single and partial inputs. Each item must be mapped
  // exactly once, in order, and the flag must reach every call.
  for (std::size_t n : {0, 1, 63, 64, 65, 127, 128, 1000}) {
    json::Array items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(Value(i));
    std::atomic<int> calls = 0;
    const json::Array out = parallel_map_json_values(items, true, [&](Value& item, bool flag) {
      ++calls;
      return Value(json::Array{item, Value(flag)});
    });
    ASSERT_EQ(out.size(), n);
    EXPECT_EQ(calls, int(n));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], Value(json::Array{Value(i), Value(true)})) << n << " " << i;
  }
}

// The document text written on the pool is the writer's text: arrays of every size around
// the unit and split limits, at the top, one and two object levels down, and deeper (not split).
TEST(MatrixDocument, DocumentTextWrittenOnThePoolIsTheWritersText) {
  for (std::size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 96, 97, 1000}) {
    json::Array items;
    for (std::size_t i = 0; i < n; ++i) {
      Value item = Value::object();
      item.set("i", i);
      // Every third item holds an array with a separator string and a null, and the others hold a
      // double, so escaping and null writing are compared too.
      item.set("x", i % 3 ? Value(0.5 * double(i)) : Value(json::Array{Value("a\u001f"), Value()}));
      items.push_back(std::move(item));
    }
    Value array(items);
    Value deep = Value::object();
    deep.set("c", array);
    Value inner = Value::object();
    inner.set("b", array);
    inner.set("deep", deep);
    inner.set("z", "last");
    Value document = Value::object();
    document.set("a", array);
    document.set("inner", inner);
    document.set("", Value(json::Array{array}));
    for (const Value* v : {&array, &inner, &document}) EXPECT_EQ(write_document_json(*v), json::write_json(*v)) << n;
  }
}

TEST(InfoDocument, MembersAndFallbacks) {
  // counts falls back to routing.routeCount, and a gtfs source's scope is reported as its feed
  // ahead of feed itself. warnings become datasetLimitations, a non-object osm gives null, and id
  // comes from the request.
  EXPECT_EQ(text(document(R"({"kind":"inspect","request":{"id":3},"result":{"name":"City","cityRevision":"r1","counts":null,
      "routing":{"routeCount":12},"sources":{"gtfs":[{"name":"A","scope":"s","feed":"f"},{"name":"B","feed":"f"},{}],"osm":[1]},
      "warnings":["w"],"resourcePolicy":null,"sequence":0}})")),
            R"({"counts":{"connections":null,"routes":12,"stops":null,"streetEdges":null,"streetNodes":null,"trips":null},)"
            R"("datasetLimitations":["w"],"engineVersion":"0.5.2","id":3,"memory":null,"name":"City","resourcePolicy":null,)"
            R"("revision":"r1","schema":"kesu.info.v1","sequence":0,"sources":{"gtfs":[{"feed":"s","name":"A"},{"feed":"f","name":"B"},)"
            R"({"feed":null,"name":null}],"osm":null},"status":"ok"})");
  // An existing counts object is kept as given, a non-array gtfs gives [], and osm keeps only its
  // name. A null datasetLimitations falls back to warnings, and without a request no id appears.
  EXPECT_EQ(text(document(R"({"kind":"info","result":{"counts":{"stops":1},"sources":{"gtfs":{},"osm":{"name":"o","x":1}},
      "datasetLimitations":null,"warnings":[2]}})")),
            R"({"counts":{"stops":1},"datasetLimitations":[2],"engineVersion":"0.5.2","memory":null,"name":null,"revision":null,)"
            R"("schema":"kesu.info.v1","sources":{"gtfs":[],"osm":{"name":"o"}},"status":"ok"})");
}

}  // namespace
}  // namespace kesu::output
