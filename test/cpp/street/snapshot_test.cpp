// Snapshot checks: one mutation of a valid snapshot per case, each refused with its own
// message in the order the checks run, or accepted where the format allows it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "street/snapping.h"
#include "street_fixture.h"

namespace kesu::street {
namespace {

using namespace testing;

// Each case pairs one mutation of the valid snapshot bytes with the message prefix expected from
// loading the result.
struct Case {
  const char* name;
  std::function<std::string(const std::string&)> mutate;
  std::string expected;  // empty: the snapshot loads
};

// The result keeps the header at exactly 4096 bytes by padding with spaces or cutting. The text to
// replace must appear inside the header, otherwise the EXPECT fails.
std::string replace_text(std::string bytes, const std::string& from, const std::string& to) {
  std::string header = bytes.substr(0, 4096);
  const std::size_t at = header.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  header.replace(at, from.size(), to);
  header.resize(4096, ' ');
  return header + bytes.substr(4096);
}

// Builds one entry of the header's `arrays` object, with offsets and lengths in bytes.
Json descriptor(const std::string& type, std::uint64_t offset, std::uint64_t length) {
  return Json{{"type", type}, {"offset", offset}, {"length", length}};
}

std::string add_array(const std::string& bytes, const std::string& name, const Json& d) {
  return with_header(bytes, [&](Json& h) { h["arrays"][name] = d; });
}

std::vector<Case> cases() {
  // `field` and `value` are captured by copy, because the returned mutator runs after `cases` has
  // returned.
  const auto set = [](const char* field, Json value) {
    return [=](const std::string& b) { return with_header(b, [&](Json& h) { h[field] = value; }); };
  };
  const auto set_array = [](const char* name, const char* member, Json value) {
    return [=](const std::string& b) { return with_header(b, [&](Json& h) { h["arrays"][name][member] = value; }); };
  };
  // Shared by every check that fails after the header parses and the array layout is accepted.
  const std::string topology = "Street accelerator snapshot topology is inconsistent.";
  return {
      {"valid", [](const std::string& b) { return b; }, ""},
      {"empty file", [](const std::string&) { return std::string(); }, "Street accelerator snapshot is truncated."},
      {"4095 bytes", [](const std::string& b) { return b.substr(0, 4095); }, "Street accelerator snapshot is truncated."},
      {"character across byte 4096",
       [](const std::string& b) {
         std::string out = b;
         // 0xC3 is a lead byte. Its continuation would fall past byte 4095, so the header ends
         // mid-character.
         out[4095] = '\xC3';
         return out;
       },
       "Street snapshot header is not UTF-8: incomplete utf-8 byte sequence from index 4095"},
      {"stray continuation byte",
       [](const std::string& b) {
         std::string out = b;
         // 0x80 is a continuation byte with no lead, so the error names a one-byte sequence at
         // index 4000.
         out[4000] = '\x80';
         return out;
       },
       "Street snapshot header is not UTF-8: invalid utf-8 sequence of 1 bytes from index 4000"},
      {"NUL padding", [](const std::string& b) { return with_header_text(b, header_of(b).dump(), '\0'); },
       "Street snapshot header is invalid: "},
      {"padding of Unicode spaces",
       [](const std::string& b) {
         // An em space and a no-break space lead the header and an ideographic space trails it.
         // The case expects a successful load.
         return with_header_text(b, "\xE2\x80\x83\xC2\xA0" + header_of(b).dump() + "\n\xE3\x80\x80");
       },
       ""},
      {"byte order mark before the header",
       [](const std::string& b) { return with_header_text(b, "\xEF\xBB\xBF" + header_of(b).dump()); },
       "Street snapshot header is invalid: unexpected byte order mark at line 1 column 1"},
      {"byte order mark after a Unicode space, which is no space itself",
       [](const std::string& b) { return with_header_text(b, "\xE2\x80\x83\xEF\xBB\xBF" + header_of(b).dump()); },
       "Street snapshot header is invalid: unexpected byte order mark at line 1 column 1"},
      {"version 7.0", [](const std::string& b) { return replace_text(b, "\"version\":7", "\"version\":7.0"); },
       "Street snapshot header is invalid: invalid type: floating point `7.0`, expected u32"},
      {"version repeated",
       [](const std::string& b) { return replace_text(b, "\"version\":7", "\"version\":7,\"version\":7"); },
       "Street snapshot header is invalid: duplicate field `version`"},
      {"negative count", set("nodeCount", -1), "Street snapshot header is invalid: invalid value: integer `-1`"},
      {"missing member",
       [](const std::string& b) { return with_header(b, [](Json& h) { h.erase("spatialRows"); }); },
       "Street snapshot header is invalid: missing field `spatialRows`"},
      {"other members ignored", set("buildDate", "2016-12-15"), ""},
      {"header as an array",
       [](const std::string& b) {
         // Member values are kept in their existing order. Acceptance shows the header reader can
         // take a struct from an array by position.
         Json h = header_of(b), values = Json::array();
         for (auto& item : h.items()) values.push_back(item.value());
         return with_header_text(b, values.dump());
       },
       ""},
      {"descriptor as an array",
       [](const std::string& b) {
         return with_header(b, [](Json& h) {
           Json& d = h["arrays"]["nodeLons"];
           // The positional form must follow the order type, offset, length.
           d = Json::array({d["type"], d["offset"], d["length"]});
         });
       },
       ""},
      {"version 8", set("version", 8), "Unsupported street accelerator snapshot kesu.street.accelerator version 8."},
      {"other magic", set("magic", "kesu.street"), "Unsupported street accelerator snapshot kesu.street version 7."},
      {"length overflows", set_array("nodeLats", "length", std::uint64_t{1} << 61),
       "Street snapshot nodeLats range overflows."},
      {"empty array at the file end",
       [](const std::string& b) { return add_array(b, "extra", descriptor("Uint8Array", b.size(), 0)); }, ""},
      {"empty array inside the header",
       [](const std::string& b) { return add_array(b, "extra", descriptor("Uint8Array", 4095, 0)); },
       "Street snapshot extra exceeds its file."},
      {"array past the end",
       [](const std::string& b) { return add_array(b, "extra", descriptor("Uint8Array", b.size() - 2, 3)); },
       "Street snapshot extra exceeds its file."},
      {"misaligned float array",
       [](const std::string& b) { return add_array(b, "extra", descriptor("Float64Array", 4100, 1)); },
       "Street snapshot extra is misaligned."},
      {"bytes never misaligned but overlapping",
       [](const std::string& b) { return add_array(b, "extra", descriptor("Uint8Array", 4097, 1)); },
       "Street snapshot arrays nodeLats and extra overlap."},
      {"overlapping arrays whose first name holds braces",
       [](const std::string& b) {
         // The two extra bytes let x{}y cover [size, size+2) and z cover [size+1, size+2). The
         // braces must pass into the message verbatim.
         const std::string longer = b + std::string(2, '\0');
         return add_array(add_array(longer, "x{}y", descriptor("Uint8Array", b.size(), 2)), "z",
                          descriptor("Uint8Array", b.size() + 1, 1));
       },
       "Street snapshot arrays x{}y and z overlap."},
      {"two empty arrays at one offset",
       [](const std::string& b) {
         // Offset 4104 is a multiple of both 4 and 8, so two zero-length arrays at one offset are
         // neither misaligned nor overlapping.
         return add_array(add_array(b, "a", descriptor("Uint32Array", 4104, 0)), "b", descriptor("Uint8Array", 4104, 0));
       },
       ""},
      {"16-bit array type",
       [](const std::string& b) { return add_array(b, "extra", descriptor("Uint16Array", b.size(), 0)); },
       "Street snapshot declares an unsupported array type."},
      {"no reciprocal flags",
       [](const std::string& b) { return with_header(b, [](Json& h) { h["arrays"].erase("reciprocalEdgeFlags"); }); },
       "Street snapshot is missing required reciprocalEdgeFlags data."},
      {"reciprocal flags declared as Int32Array",
       [](const std::string& b) {
         return with_header(b, [](Json& h) {
           Json& d = h["arrays"]["reciprocalEdgeFlags"];
           d["type"] = "Int32Array";
           // Dividing by 4 keeps the byte span consistent, so only the type mismatch can trigger
           // the error.
           d["length"] = d["length"].get<std::uint64_t>() / 4;
         });
       },
       "Street snapshot reciprocalEdgeFlags has type Int32Array, expected Uint8Array."},
      {"node latitudes declared as Uint32Array", set_array("nodeLats", "type", "Uint32Array"),
       "Street snapshot nodeLats has type Uint32Array, expected Float64Array."},
      {"edge offsets one short",
       [](const std::string& b) {
         // A CSR offsets array needs nodeCount + 1 entries, so this makes it one short.
         return with_header(b, [](Json& h) { h["arrays"]["edgeOffsets"]["length"] = h["nodeCount"]; });
       },
       topology},
      {"edge offsets from 1", [](const std::string& b) { return with_element<std::uint32_t>(b, "edgeOffsets", 0, 1); },
       topology},
      {"edge offsets decreasing",
       [](const std::string& b) { return with_element<std::uint32_t>(b, "edgeOffsets", 1, 1000); }, topology},
      {"edge target out of range",
       [](const std::string& b) { return with_element<std::uint32_t>(b, "edgeTargets", 3, 9); }, topology},
      {"reverse source out of range",
       [](const std::string& b) { return with_element<std::uint32_t>(b, "reverseSources", 0, 9); }, topology},
      {"reverse edge out of range",
       [](const std::string& b) { return with_element<std::uint32_t>(b, "reverseEdgeIndices", 0, 25); }, topology},
      {"edge length -0", [](const std::string& b) { return with_element(b, "edgeDistances", 2, -0.0); }, ""},
      {"edge length -1e-300", [](const std::string& b) { return with_element(b, "edgeDistances", 2, -1e-300); },
       topology},
      {"edge length NaN",
       [](const std::string& b) { return with_element(b, "edgeDistances", 2, std::numeric_limits<double>::quiet_NaN()); },
       topology},
      {"latitude 90", [](const std::string& b) { return with_element(b, "nodeLats", 8, 90.0); }, ""},
      {"latitude 90.000001", [](const std::string& b) { return with_element(b, "nodeLats", 8, 90.000001); }, topology},
      {"longitude -180", [](const std::string& b) { return with_element(b, "nodeLons", 0, -180.0); }, ""},
      {"longitude infinite",
       [](const std::string& b) { return with_element(b, "nodeLons", 0, std::numeric_limits<double>::infinity()); },
       topology},
      {"flag byte 2", [](const std::string& b) { return with_element<std::uint8_t>(b, "reciprocalEdgeFlags", 5, 2); },
       topology},
      {"cell size 0", set("spatialCellDegrees", 0), topology},
      {"cell size negative", set("spatialCellDegrees", -0.001), topology},
      {"cell size beyond the float range",
       [](const std::string& b) {
         // 1e400 exceeds the double range, so the header parser fails before any topology check
         // runs.
         return replace_text(b, "\"spatialCellDegrees\":0.001", "\"spatialCellDegrees\":1e400");
       },
       "Street snapshot header is invalid: number overflow"},
      {"cell size subnormal", set("spatialCellDegrees", 5e-324), ""},
      {"node order prefix", set("spatialNodeOrder", "cell_then_source_node"), topology},
      {"node order case", set("spatialNodeOrder", "Cell_then_source_node_id"), topology},
      {"grid size overflows", set("spatialColumns", std::uint64_t{1} << 40), topology},
      {"node count off by one", set("nodeCount", 10), topology},
      {"no components",
       [](const std::string& b) { return with_header(b, [](Json& h) { h["arrays"].erase("componentByNode"); }); },
       ""},
  };
}

// Each case gets its own file, so one bad case cannot affect the next. Only a prefix is compared,
// since parser messages can go on to name a position.
TEST(SnapshotChecks, EachMutationGivesItsMessage) {
  TempDir dir("snapshot-checks");
  const std::string valid = snapshot_bytes(lattice_json());
  int index = 0;
  for (const Case& c : cases()) {
    const std::string path = dir.file("case-" + std::to_string(index++));
    write_file(path, c.mutate(valid));
    auto loaded = load_street_snapshot(path);
    if (c.expected.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.name << ": " << (loaded.ok() ? "" : loaded.error().message);
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().status, Status::GenericFailure);
    EXPECT_EQ(loaded.error().message.substr(0, c.expected.size()), c.expected) << c.name;
    // The 40-character cutoff exempts the NUL-padding case, whose expected text "Street snapshot
    // header is invalid: " is only 35 characters long.
    if (c.expected.find("header is invalid") != std::string::npos && c.expected.size() > 40) {
      EXPECT_NE(loaded.error().message.find(" at line "), std::string::npos) << c.name << ": names its position";
    }
  }
}

// With no nodes the grid has zero cells. Snapping must still succeed and return no candidates.
TEST(SnapshotChecks, AnEmptyGraphLoads) {
  TempDir dir("snapshot-empty");
  const std::string path = dir.file("empty");
  write_file(path, snapshot_bytes(R"({"nodes": []})"));
  auto loaded = load_street_snapshot(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ((*loaded)->node_count(), 0u);
  EXPECT_EQ((*loaded)->header().spatial_rows * (*loaded)->header().spatial_columns, 0u);
  auto snapped = snap_point(**loaded, reciprocal_edge_flags(**loaded), 8.47, 49.48);
  ASSERT_TRUE(snapped.ok());
  EXPECT_TRUE(snapped->empty());
}

// Both cell sizes must throw `std::invalid_argument` naming node 2, the outlier at 0, 0. With 0.5°
// cells the same streets are written in under 20000 bytes.
TEST(SnapshotChecks, TheWriterRefusesAGridMostlyOfCellsNoStreetNeeds) {
  // A street at 0, 0 beside another; the same on cells too small for any count; and on cells
  // that make the grid small, which is written.
  const std::string streets = R"("nodes": [[8.47, 49.48], [8.4709, 49.4803], [0, 0], [0.0009, 0.0003]],
                                  "twoWay": [[0, 1], [2, 3]])";
  for (const char* cell : {"0.0025", "1e-300"}) {
    try {
      snapshot_bytes("{" + streets + ", \"cellDegrees\": " + cell + "}");
      ADD_FAILURE() << cell;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(std::string(e.what()).find("node 2 (source id 2) at 0, 0 lies 5561 km from the median") != std::string::npos)
          << e.what();
    }
  }
  EXPECT_LT(snapshot_bytes("{" + streets + ", \"cellDegrees\": 0.5}").size(), 20000u);
}

// Valid offsets start at 0, never decrease and end at the edge total. An empty vector is invalid
// even for a total of 0, while {0} with a total of 0 is valid.
TEST(SnapshotChecks, OffsetArraysFollowTheCsrRule) {
  const std::vector<std::uint32_t> ok = {0, 2, 2, 5};
  EXPECT_TRUE(csr_offsets_valid(ok, 5));
  EXPECT_TRUE(csr_offsets_valid(std::vector<std::uint32_t>{0}, 0));
  EXPECT_FALSE(csr_offsets_valid(ok, 4));
  EXPECT_FALSE(csr_offsets_valid(std::vector<std::uint32_t>{}, 0));
  EXPECT_FALSE(csr_offsets_valid(std::vector<std::uint32_t>{1, 5}, 5));
  EXPECT_FALSE(csr_offsets_valid(std::vector<std::uint32_t>{0, 3, 2, 5}, 5));
  // A total of 2^32 cannot be indexed by 32-bit positions, even when the last entry wraps to it.
  EXPECT_FALSE(csr_offsets_valid(std::vector<std::uint32_t>{0, 0}, std::uint64_t{1} << 32));
}

TEST(SnapshotViews, CheckNameTypeAndComponentLength) {
  TempDir dir("snapshot-views");
  const std::string path = dir.file("lattice");
  write_file(path, snapshot_bytes(lattice_json()));
  auto loaded = load_street_snapshot(path);
  ASSERT_TRUE(loaded.ok());
  const StreetSnapshot& s = **loaded;
  // The view lookups check the element type as well as the name, so a Float64Array read as
  // Uint32Array is refused.
  EXPECT_EQ(uint32_array_view(s, "nodeLats").error().message,
            "Street snapshot nodeLats has type Float64Array, expected Uint32Array.");
  EXPECT_EQ(float64_array_view(s, "nodeLat").error().message, "Street snapshot is missing nodeLat.");
  // The lattice fixture has 9 nodes, so the offsets array holds 10 entries.
  EXPECT_EQ(float64_array_view(s, "nodeLats")->size(), 9u);
  EXPECT_EQ(component_by_node_view(s)->size(), 9u);
  EXPECT_EQ(reciprocal_edge_flags(s).size(), s.edge_count());
  auto graph = street_graph_view(s);
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(graph->edge_offsets.size(), 10u);
  EXPECT_EQ(graph->terminal_overlay, nullptr);

  // componentByNode is never checked at load, so a short one fails the operations that read it.
  const std::string short_path = dir.file("short-components");
  write_file(short_path, with_header(snapshot_bytes(lattice_json()), [](Json& h) {
               h["arrays"]["componentByNode"]["length"] = 8;
             }));
  auto short_components = load_street_snapshot(short_path);
  ASSERT_TRUE(short_components.ok());
  EXPECT_EQ(component_by_node_view(**short_components).error().message,
            "Street accelerator snapshot topology is inconsistent.");
  EXPECT_EQ(snap_point(**short_components, reciprocal_edge_flags(**short_components), 8.47, 49.48).error().message,
            "Street accelerator snapshot topology is inconsistent.");

  const std::string none_path = dir.file("no-components");
  // `"components": false` leaves componentByNode out of the file entirely. Loading succeeds, but
  // `snap_point` then reports the array as missing.
  write_file(none_path, snapshot_bytes(R"({"nodes": [[8.47, 49.48]], "components": false})"));
  auto none = load_street_snapshot(none_path);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(snap_point(**none, reciprocal_edge_flags(**none), 8.47, 49.48).error().message,
            "Street snapshot is missing componentByNode.");
}

}  // namespace
}  // namespace kesu::street
