// The terminal access file reader: both record forms, the strict integer forms, the first
// problem of a broken text with its line and column (the column is where the parser stood, one
// past a number it had to read to its end), and a text pulled in pieces, which reads like the
// whole text and is pulled no further than the piece that holds its first problem.
#include <gtest/gtest.h>

#include <tuple>

#include "access/terminal_access_file.h"
#include "json/strict_json.h"

namespace kesu::access {
namespace {

// A valid record in object form, one member per line, with `member` replacing (or, when its
// name is new, joining) the members.
std::string object_text(const std::vector<std::pair<std::string, std::string>>& members = {}) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"schemaVersion", "\"kesu.street.terminal-access.v1\""},
      {"publicNodeCount", "4"},
      {"publicEdgeCount", "6"},
      {"nodeLons", "[8.5, 8.25e0, -1]"},
      {"nodeLats", "[49, 49.5, 0.125]"},
      {"publicNodes", "[4294967295, 0, 3]"},
      {"edgeSources", "[0, 1]"},
      {"edgeTargets", "[1, 2]"},
      {"edgeDistancesM", "[12.5, 3]"},
      {"boundaryComponents", "[0]"},
  };
  for (const auto& [name, value] : members) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& m) { return m.first == name; });
    if (it != all.end()) {
      it->second = value;
    } else {
      all.emplace_back(name, value);
    }
  }
  std::string text = "{\n";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].second.empty()) continue;  // an empty value leaves the member out
    if (text.size() > 2) text += ",\n";
    text += "  \"" + all[i].first + "\": " + all[i].second;
  }
  return text + "\n}\n";
}

std::string error_of(const std::string& text) {
  auto parsed = parse_terminal_access_file(text);
  return parsed.ok() ? std::string("(parsed)") : parsed.error().message;
}

std::string error_of_pieces(json::ParseText& text) {
  auto parsed = parse_terminal_access_file(text);
  return parsed.ok() ? std::string("(parsed)") : parsed.error().message;
}

TEST(TerminalAccessFile, ReadsBothForms) {
  auto object = parse_terminal_access_file(object_text({{"comment", "{\"nested\": [1, {\"x\": null}]}"}}));
  ASSERT_TRUE(object.ok()) << object.error().message;
  const TerminalAccessFile& f = *object;
  EXPECT_EQ(f.schema_version, kTerminalAccessSchema);
  EXPECT_EQ(f.public_node_count, 4u);
  EXPECT_EQ(f.public_edge_count, 6u);
  EXPECT_EQ(f.node_lons, (std::vector<double>{8.5, 8.25, -1}));
  EXPECT_EQ(f.node_lats, (std::vector<double>{49, 49.5, 0.125}));
  EXPECT_EQ(f.public_nodes, (std::vector<std::uint32_t>{4294967295u, 0, 3}));
  EXPECT_EQ(f.edge_sources, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(f.edge_targets, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(f.edge_distances_m, (std::vector<double>{12.5, 3}));
  EXPECT_EQ(f.boundary_components, (std::vector<std::uint32_t>{0}));

  auto array = parse_terminal_access_file(
      " [\"kesu.street.terminal-access.v1\", 4, 6, [8.5, 8.25e0, -1], [49, 49.5, 0.125], [4294967295, 0, 3],"
      " [0, 1], [1, 2], [12.5, 3], [0]] \r\n\t");
  ASSERT_TRUE(array.ok()) << array.error().message;
  EXPECT_EQ(array->node_lons, f.node_lons);
  EXPECT_EQ(array->public_nodes, f.public_nodes);
  EXPECT_EQ(array->boundary_components, f.boundary_components);

  // Members in another order, and "-0" is the integer 0.
  auto reordered = parse_terminal_access_file(
      "{\"boundaryComponents\": [-0], \"edgeDistancesM\": [], \"edgeTargets\": [], \"edgeSources\": [],"
      " \"publicNodes\": [], \"nodeLats\": [], \"nodeLons\": [], \"publicEdgeCount\": 0, \"publicNodeCount\": 0,"
      " \"schemaVersion\": \"\"}");
  ASSERT_TRUE(reordered.ok()) << reordered.error().message;
  EXPECT_EQ(reordered->boundary_components, (std::vector<std::uint32_t>{0}));
}

// Broken texts, each with the description of its first problem ("(parsed)" for the one that
// reads).
std::vector<std::pair<std::string, std::string>> broken_texts() {
  const std::string array_of_nine = "[\"kesu.street.terminal-access.v1\", 4, 6, [], [], [], [], [], []]";
  const std::string array_of_eleven =
      "[\"kesu.street.terminal-access.v1\", 4, 6, [], [], [], [], [], [], [0], {\"more\": [1]}]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {object_text({{"edgeTargets", ""}}), "missing field `edgeTargets` at line 11 column 1"},
      {object_text({{"nodeLons", ""}}), "missing field `nodeLons` at line 11 column 1"},
      {object_text({{"nodeLons", "[1]"}}), "(parsed)"},  // lengths are the load's to check
      {"{\"publicNodeCount\": 1,\n \"publicNodeCount\": 1}", "duplicate field `publicNodeCount` at line 2 column 18"},
      {object_text({{"publicNodes", "[1.0]"}}), "invalid type: floating point `1.0`, expected u32 at line 7 column 22"},
      {object_text({{"publicNodes", "[1e0]"}}), "invalid type: floating point `1e0`, expected u32 at line 7 column 22"},
      {object_text({{"edgeSources", "[-1]"}}), "invalid value: integer `-1`, expected u32 at line 8 column 21"},
      {object_text({{"edgeTargets", "[4294967296]"}}),
       "invalid value: integer `4294967296`, expected u32 at line 9 column 29"},
      {object_text({{"publicNodeCount", "4.0"}}),
       "invalid type: floating point `4.0`, expected u64 at line 3 column 25"},
      {object_text({{"publicEdgeCount", "-6"}}), "invalid value: integer `-6`, expected u64 at line 4 column 24"},
      {object_text({{"schemaVersion", "1"}}), "invalid type: integer `1`, expected a string at line 2 column 21"},
      {object_text({{"nodeLats", "\"49\""}}), "invalid type: string \"49\", expected a sequence at line 6 column 18"},
      {object_text({{"nodeLats", "[[49]]"}}), "invalid type: sequence, expected f64 at line 6 column 16"},
      {object_text({{"nodeLats", "[null]"}}), "invalid type: null, expected f64 at line 6 column 19"},
      {object_text({{"boundaryComponents", "{}"}}), "invalid type: map, expected a sequence at line 11 column 25"},
      {"7", "invalid type: integer `7`, expected struct TerminalAccessFile at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct TerminalAccessFile at line 1 column 3"},
      {array_of_nine, "invalid length 9, expected struct TerminalAccessFile with 10 elements at line 1 column 64"},
      {array_of_eleven, "invalid length 11, expected struct TerminalAccessFile with 10 elements at line 1 column 84"},
      {object_text() + "x",
       "parse error at line 13, column 1: syntax error while parsing value - invalid literal; last read: "
       "'0]<U+000A>}<U+000A>x'; "
       "expected end of input"},
      {object_text() + "{}",
       "parse error at line 13, column 1: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {object_text() + std::string(1, '\0') + "x", "trailing characters at line 13 column 1"},
      {std::string("[\"kesu\0\"]", 9), "unexpected character NUL at line 1 column 7"},
      {std::string("[1\0]", 4), "invalid type: integer `1`, expected a string at line 1 column 2"},
      {std::string("@\0", 2),  // the first problem comes before the NUL
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '@'"},
      {"\xEF\xBB\xBF" + object_text(), "unexpected byte order mark at line 1 column 1"},
      {" \xEF\xBB\xBF" + object_text(),
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: ' \xEF'"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal"},
      {"{\"nodeLons\": [1e999]}", "number overflow parsing '1e999' at line 1 column 19"},
  };
  return cases;
}

TEST(TerminalAccessFile, NamesTheFirstProblem) {
  for (const auto& [text, expected] : broken_texts()) {
    EXPECT_EQ(error_of(text), expected) << text;
  }
}

// A text handed over in pieces of `piece` bytes, then (when `endless`) the same filler piece
// for ever; counts the pieces taken.
class PiecesText final : public json::ParseText {
 public:
  PiecesText(std::string text, std::size_t piece, std::string filler = {})
      : text_(std::move(text)), piece_(piece), filler_(std::move(filler)) {}
  std::size_t pulls = 0;

 protected:
  bool pull(std::string& buffer) override {
    ++pulls;
    if (at_ < text_.size()) {
      buffer.append(text_, at_, piece_);
      at_ += piece_;
      return true;
    }
    buffer += filler_;
    return !filler_.empty();
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::string filler_;
  std::size_t at_ = 0;
};

TEST(TerminalAccessFile, ATextInPiecesReadsLikeTheWholeText) {
  std::vector<std::pair<std::string, std::string>> texts = broken_texts();
  texts.emplace_back(object_text(), "(parsed)");
  for (const std::size_t piece : {1, 2, 5, 64}) {
    for (const auto& [text, expected] : texts) {
      PiecesText pieces(text, piece);
      auto parsed = parse_terminal_access_file(pieces);
      EXPECT_EQ(parsed.ok() ? std::string("(parsed)") : parsed.error().message, expected) << piece << ": " << text;
      if (parsed.ok()) {
        EXPECT_EQ(parsed->node_lons, parse_terminal_access_file(text)->node_lons);
      }
    }
  }
}

TEST(TerminalAccessFile, ReadsNoFurtherThanItsFirstProblem) {
  // Each text goes on for ever (a NUL hole, more numbers), so only stopping at the fault ends it.
  const std::string start = "{\"schemaVersion\": \"kesu.street.terminal-access.v1\", \"nodeLons\": [";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", std::string(4096, '\0'), "unexpected character NUL at line 1 column 1"},
      {start, std::string(4096, '\0'), "unexpected character NUL at line 1 column 66"},
      {start + "1, 2, x", "3, 4, ",
       "parse error at line 1, column 72: syntax error while parsing value - invalid literal; last read: '2, x'"},
      {"@", " ", "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '@'"},
      {start + "1, null", "1, ", "invalid type: null, expected f64 at line 1 column 72"},
  };
  for (const auto& [text, filler, expected] : cases) {
    PiecesText pieces(text, 4096, filler);
    EXPECT_EQ(error_of_pieces(pieces), expected) << text;
    // The piece with the fault, and at most two more to tell a byte order mark (three bytes).
    EXPECT_LE(pieces.pulls, 3u) << text;
  }
}

}  // namespace
}  // namespace kesu::access
