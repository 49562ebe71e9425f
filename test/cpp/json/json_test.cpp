/*
 * Tests the kesu::json reader, writer and Value type using fixed cases, seeded random inputs and
 * two references: strtod for float tokens and the nlohmann library's SAX parser for whole
 * documents. Reader failures come back from read_json as an error carrying a message, and
 * read_error fetches that message for exact comparison. Writer cases compare write_json output
 * against canonical text, which has sorted keys, the shortest float digits and minimal escaping.
 * Value tests cover equality, hashing, lookups, strings on both sides of the inline limit, and
 * containers checked against std::map and std::vector models. Every random test uses a fixed seed,
 * so each run sees the same inputs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "json/json_text.h"
#include "json/strict_json.h"
#include "json/value.h"

namespace kesu::json {
namespace {

using json_text::read;

// Reads text with json_text::read and writes it back, so a case only has to state its input and
// its canonical output.
std::string rewrite(std::string_view text) { return write_json(read(text)); }

// Expects the text to fail and returns the failure message. On an unexpected success the failed
// expectation is recorded and an empty string is returned, so the caller's comparison also fails
// without calling error() on a good result.
std::string read_error(std::string_view text) {
  auto value = read_json(text);
  EXPECT_FALSE(value.ok()) << text;
  if (value.ok()) return "";
  // Each read failure in these tests is expected to carry GenericFailure, so cases differ only in
  // their message.
  EXPECT_EQ(value.error().status, Status::GenericFailure);
  return value.error().message;
}

TEST(JsonReader, KeepsTheThreeNumberKinds) {
  // The kind follows the token. A nonnegative integer that fits 64 bits is Unsigned, a negative
  // one that fits int64 is Signed, and any other integer, or any token with '.' or an exponent, is
  // Float.
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"0", Value::Kind::Unsigned},
      {"-0", Value::Kind::Unsigned},  // the integer 0
      {"30600", Value::Kind::Unsigned},
      {"18446744073709551615", Value::Kind::Unsigned},
      {"-1", Value::Kind::Signed},
      {"-9223372036854775808", Value::Kind::Signed},
      {"18446744073709551616", Value::Kind::Float},  // beyond 64 bits
      {"-9223372036854775809", Value::Kind::Float},
      {"1.0", Value::Kind::Float},
      {"1e0", Value::Kind::Float},
      {"-0.0", Value::Kind::Float},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text).kind(), c.kind) << c.text;
  EXPECT_EQ(read("-0"), Value(0));
  EXPECT_EQ(read("18446744073709551615").as_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read("-9223372036854775808").as_signed(), std::numeric_limits<std::int64_t>::min());
  // The float token -0.0 keeps its sign bit, while the integer token -0 collapses to unsigned 0.
  EXPECT_TRUE(std::signbit(read("-0.0").as_float()));
}

// Float tokens read exactly as strtod reads them, bit for bit: random mantissas of 1 to 40
// digits with exponents across the whole range (subnormals, zeros, near-overflow), and the
// edges by name. Beyond the largest double a token is a reader error.
TEST(JsonReader, FloatsReadBitForBitAsStrtodReadsThem) {
  std::mt19937_64 random(31);
  // Hand-picked tokens sit near the subnormal, underflow, overflow and rounding boundaries, plus
  // an integer one past 64 bits that reads as Float.
  std::vector<std::string> tokens = {"2.2250738585072011e-308", "2.2250738585072014e-308", "4.9406564584124654e-324",
                                     "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-0.0", "0e999",
                                     "1.7976931348623157e308", "1.7976931348623158e308", "9007199254740993.0",
                                     "0.1000000000000000055511151231257827021181583404541015625", "18446744073709551616"};
  for (int i = 0; i < 20000; ++i) {
    // A random token has an optional minus sign and 1 to 40 digits.
    std::string token = random() % 4 == 0 ? "-" : "";
    const int digits = 1 + int(random() % 40);
    for (int d = 0; d < digits; ++d) token += char('0' + random() % 10);
    // A multi-digit run that starts with '0' gets a "1" put before its digits, because JSON
    // forbids leading zeros: "007" becomes "1007" and "-05" becomes "-105". A lone "0" stays as it
    // is.
    if (token.back() == '-' || (token.size() > 1 + (token[0] == '-') && token[token[0] == '-'] == '0')) token.insert(token.size() - digits, "1");
    // The point goes random() % digits places from the end, so at least one digit always precedes
    // it. For "123", k=2 gives "1.23", and k=0 gives "123." which the next line turns into
    // "123.5".
    if (random() % 2) token.insert(token.size() - random() % digits, ".");
    if (token.back() == '.') token += "5";
    // Exponents run from -340 to 339, spanning subnormals, underflow to zero and overflow.
    token += "e" + std::to_string(int(random() % 680) - 340);
    tokens.push_back(token);
  }
  for (const std::string& token : tokens) {
    // strtod is the reference. An infinite result means the value is out of range, and the reader
    // must report overflow instead.
    const double expected = std::strtod(token.c_str(), nullptr);
    const std::string text = "[" + token + "]";
    if (std::isinf(expected)) {
      // '[' takes column 1, so the column named is that of the token's last byte. For "[1e400]"
      // that is column 6.
      EXPECT_EQ(read_error(text), "parse error at line 1, column " + std::to_string(token.size() + 1) +
                                      ": number overflow parsing '" + token + "'");
      continue;
    }
    // The explicit std::size_t picks the position lookup; a bare 0 could also convert to a pointer
    // key.
    const Value v = read(text)[std::size_t(0)];
    ASSERT_TRUE(v.is_number()) << token;
    // Every token has a fraction or an exponent or lies past 64 bits, so each should read as
    // Float. The check guards the call to as_float.
    if (v.is_float()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_float()), std::bit_cast<std::uint64_t>(expected)) << token;
    }
  }
}

TEST(JsonReader, SortsMembersAndKeepsTheLastOfARepeatedKey) {
  // Members come out in byte order of their keys, with the empty key first and "Z" before "z". The
  // repeated "b" keeps its later value, 2.
  const Value v = read(R"({"b":1,"a":{"z":[],"Z":null},"b":2,"":3})");
  ASSERT_TRUE(v.is_object());
  std::string keys;
  for (const Member& m : v.as_object()) keys += "<" + m.key.str() + ">";
  EXPECT_EQ(keys, "<><a><b>");
  EXPECT_EQ(v["b"], Value(2));
  EXPECT_EQ(write_json(v), R"({"":3,"a":{"Z":null,"z":[]},"b":2})");
}

TEST(JsonReader, ErrorsNameLineAndColumn) {
  EXPECT_EQ(read_error("[1,\n 2,]"),
            "parse error at line 2, column 4: syntax error while parsing value - unexpected ']'; "
            "expected '[', '{', or a literal");
  EXPECT_EQ(read_error(""), "parse error at line 1, column 1: syntax error while parsing value - "
                            "unexpected end of input; expected '[', '{', or a literal");
  // These cases check only the location prefix; rfind(prefix, 0) == 0 tests that the message
  // starts with it.
  EXPECT_EQ(read_error("{} x").rfind("parse error at line 1, column 4: ", 0), 0u);
  EXPECT_EQ(read_error("[1e400]"), "parse error at line 1, column 6: number overflow parsing '1e400'");
  EXPECT_EQ(read_error("\"\xff\"").rfind("parse error at line 1, column 2: ", 0), 0u);         // not UTF-8
  // The escape runs from column 2 to column 7, so the lone surrogate is reported at the closing
  // quote, column 8.
  EXPECT_EQ(read_error(R"("\ud800")").rfind("parse error at line 1, column 8: ", 0), 0u);      // lone surrogate
  EXPECT_EQ(read_error("NaN").rfind("parse error at line 1, column 1: ", 0), 0u);
}

// The lexer of the library takes a NUL for the end of its input. A NUL must instead fail the
// text exactly where another control character (U+0001) would: as a stray character between
// tokens, as an unescaped control character in a string, each with its line and column.
TEST(JsonReader, ANulFailsWhereAnyControlCharacterWould) {
  // Each of these documents reads fine, and together they cover every token kind, escapes, a CRLF
  // line end and empty containers.
  const std::vector<std::string> documents = {
      R"({"alternatives":2})",
      "[1, -2.5e3, true, false, null,\n {\"a\\\"\": \"b\\\\\", \"\\u00e9\": [\"\\\"\"]}]",
      "  \"x\"\r\n",
      "[[],{}]",
  };
  // Turns a U+0001 message into the one expected for NUL by swapping the code digits and the
  // character name. at then moves past the replacement so it is not scanned again.
  const auto as_nul = [](std::string message) {
    for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"0001", "0000"}, {"(SOH)", "(NUL)"}}) {
      for (std::size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size()) {
        message.replace(at, from.size(), to);
      }
    }
    return message;
  };
  for (const std::string& document : documents) {
    ASSERT_TRUE(read_json(document).ok()) << document;
    // A NUL or a SOH is inserted at every position, including one past the end, or replaces the
    // byte there. Replacement is skipped at the end, where there is no byte.
    for (std::size_t i = 0; i <= document.size(); ++i) {
      for (const bool replace : {false, true}) {
        if (replace && i == document.size()) continue;
        std::string with_nul = document, with_soh = document;
        // With a count of 0, replace inserts the character; with a count of 1, it overwrites.
        with_nul.replace(i, replace ? 1 : 0, 1, '\0');
        with_soh.replace(i, replace ? 1 : 0, 1, '\x01');
        EXPECT_EQ(read_error(with_nul), as_nul(read_error(with_soh))) << i << (replace ? " replaced" : " inserted");
      }
    }
  }
  // The explicit length 22 keeps the NUL and the braces after it, which a C string would drop. The
  // 18-byte object ends at column 18, so the NUL is at column 19.
  EXPECT_EQ(read_error(std::string("{\"alternatives\":2}\0}}}", 22)),
            "parse error at line 1, column 19: syntax error while parsing value - invalid literal; "
            "last read: '2}<U+0000>'; expected end of input");
  // Six bytes: the NUL sits inside the string at column 4 and is refused as an unescaped control
  // character.
  EXPECT_EQ(read_error(std::string("[\"a\0\"]", 6)),
            "parse error at line 1, column 4: syntax error while parsing value - invalid string: control "
            "character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'");
}

// The library skips a byte order mark at the start; JSON text has none there. Inside a string
// U+FEFF is a character like any other.
TEST(JsonReader, RefusesALeadingByteOrderMark) {
  const std::string refused =
      "parse error at line 1, column 1: syntax error while parsing value - unexpected byte order mark; "
      "expected '[', '{', or a literal";
  EXPECT_EQ(read_error("\xEF\xBB\xBF{\"alternatives\":2}"), refused);
  EXPECT_EQ(read_error("\xEF\xBB\xBF"), refused);
  EXPECT_EQ(read_error(" \xEF\xBB\xBF[]").rfind("parse error at line 1, column 2: ", 0), 0u);
  EXPECT_EQ(read("[\"\xEF\xBB\xBF\"]"), read("[\"\\ufeff\"]"));
}

TEST(JsonReader, RefusesNestingDeeperThan512) {
  // 512 levels of arrays, or of objects, read fine. A 513th '[' fails at its own column.
  std::string ok = std::string(512, '[') + std::string(512, ']');
  EXPECT_TRUE(read_json(ok).ok());
  std::string objects;
  for (int i = 0; i < 512; ++i) objects += R"({"a":)";
  objects += "1" + std::string(512, '}');
  EXPECT_TRUE(read_json(objects).ok());

  EXPECT_EQ(read_error(std::string(513, '[') + std::string(513, ']')),
            "parse error at line 1, column 513: nesting deeper than 512 levels");
  // Far deeper input fails the same way without recursing anywhere.
  EXPECT_EQ(read_error("\n[\"[{\"," + std::string(100000, '[') + std::string(100000, ']') + "]"),
            "parse error at line 2, column 518: nesting deeper than 512 levels");
}

// Floats from 1e-5 up to just below 1e16 are written positionally, with ".0" when integral; others
// use "de" form with no '+' and no leading zeros. The digits are always the shortest that read
// back, and infinity and NaN write as null.
TEST(JsonWriter, FloatsTakeTheShortestDigitsInTheCanonicalLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {30.0, "30.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e300, "1e300"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1234567890123456.7, "1234567890123456.8"},
      {1.2345678901234567e17, "1.2345678901234566e17"},  // positional would be shorter here
      {0.0001234567890123456, "0.0001234567890123456"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_json(Value(c.value)), c.text) << c.text;
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControlBytes) {
  std::string all;
  // The NUL is prepended below with an explicit length, since push_back of every byte from 1
  // builds the rest.
  for (int c = 1; c < 0x20; ++c) all.push_back(char(c));
  all += "\"\\/\x7f\xc3\xa9";
  EXPECT_EQ(write_json(Value(std::string("\0", 1) + all)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7f\xc3\xa9\"");
}

TEST(JsonWriter, RewritesTextCanonically) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"( { "b" : [ 1 , 2.50 , -3 ] , "a" : "x\u00e9\/" } )", "{\"a\":\"x\xc3\xa9/\",\"b\":[1,2.5,-3]}"},
      {"[1e300, 0.10, 1.0, 30600, 18446744073709551616, -0, \"\\u001F\"]",
       "[1e300,0.1,1.0,30600,1.8446744073709552e19,0,\"\\u001f\"]"},
      {"[true,false,null,{},[]]", "[true,false,null,{},[]]"},
      {R"({"B":1,"a":2,"Ab":3,"A":4})", R"({"A":4,"Ab":3,"B":1,"a":2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
}

TEST(JsonWriter, ReadsBackWhatItWrites) {
  // Random doubles of every magnitude: the text reads back as the same float.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns are taken as doubles. Infinities and NaNs are redrawn because they
    // write as null.
    double d;
    do {
      const std::uint64_t bits = random();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    const std::string text = write_json(Value(d));
    const Value back = read(text);
    ASSERT_TRUE(back.is_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(back.as_float())) << text;
  }
}

TEST(JsonValue, EqualityNeverMixesNumberKinds) {
  // Integer and float values never compare equal. Signed and Unsigned compare by number, 0.0
  // equals -0.0 and hashes the same, and objects built from differently ordered text hash alike.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(0), read("-0"));
  EXPECT_EQ(Value(std::int64_t(5)), Value(std::uint64_t(5)));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(-1), Value(-1.0));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(), Value(false));
  EXPECT_EQ(read(R"({"a":[1,{"b":null}]})"), read(R"({"a":[1,{"b":null}]})"));
  EXPECT_NE(read(R"({"a":[1,{"b":null}]})"), read(R"({"a":[1,{}]})"));
  EXPECT_NE(read("[1,2]"), read("[2,1]"));
  EXPECT_EQ(hash_value(Value(0.0)), hash_value(Value(-0.0)));
  EXPECT_EQ(hash_value(read(R"({"b":[1],"a":"x"})")), hash_value(read(R"({"a":"x","b":[1]})")));
}

TEST(JsonValue, LookupsNeverInsertAndTakeLeavesNull) {
  Value v = read(R"({"a":{"b":1},"n":null})");
  // A lookup of a missing key, or on a non-container, yields null without adding anything.
  EXPECT_TRUE(v["missing"]["deeper"].is_null());
  EXPECT_TRUE(v["a"]["b"][std::size_t(3)].is_null());
  EXPECT_TRUE(v.contains("n"));
  // contains is true for a member whose value is null, while is_set is false for it.
  EXPECT_FALSE(v.is_set("n"));
  EXPECT_FALSE(v.contains("missing"));
  // take moves the value out and leaves its key with null. A missing key gives null and adds
  // nothing.
  EXPECT_EQ(v.take("a"), read(R"({"b":1})"));
  EXPECT_TRUE(v.contains("a"));
  EXPECT_TRUE(v.take("zzz").is_null());
  EXPECT_EQ(write_json(v), R"({"a":null,"n":null})");

  Value built;
  // set turns a null Value into an object and replaces an existing key. On a string it returns
  // false.
  EXPECT_TRUE(built.set("z", 1));
  EXPECT_TRUE(built.set("a", Value::array()));
  EXPECT_TRUE(built.set("z", 2.0));
  EXPECT_EQ(write_json(built), R"({"a":[],"z":2.0})");
  Value text("s");
  EXPECT_FALSE(text.set("a", 1));
  EXPECT_EQ(Value(7).int64(), 7);
  EXPECT_EQ(Value(-7).int64(), -7);
  // int64 yields a value only for integers inside the int64 range; the largest uint64 and any
  // float give nullopt.
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).int64(), std::nullopt);
  EXPECT_EQ(Value(7.0).int64(), std::nullopt);
}

// Strings and keys sit inline up to 14 and 15 bytes and in a heap block beyond: lengths on
// both sides of each limit, copied, moved, compared, hashed and written.
TEST(JsonValue, StringsOfEveryLengthAroundTheInlineLimit) {
  // Lengths 0 to 40 cover both inline limits and heap storage.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string text(n, 'k');
    Value v(text);
    ASSERT_EQ(v.as_string(), text);
    Value copy = v;
    Value moved = std::move(copy);
    // A moved-from Value is left null.
    EXPECT_TRUE(copy.is_null());
    EXPECT_EQ(moved, v);
    EXPECT_TRUE(moved.is_string(text));
    EXPECT_EQ(hash_value(moved), hash_value(v));
    EXPECT_NE(Value(text + "x"), v);
    Value object;
    object.set(text, v);
    object.set(text + "\x01", 1);
    EXPECT_EQ(object[text], v);
    EXPECT_EQ(write_json(object), "{\"" + text + "\":\"" + text + "\",\"" + text + "\\u0001\":1}");
    EXPECT_EQ(read(write_json(object)), object);
  }
}

// Arrays and objects against std::vector and std::map under seeded random operations.
TEST(JsonValue, ContainersMatchAReferenceModel) {
  std::mt19937 random(11);
  // A key is a run of 0 to 23 copies of one of three letters, so repeats and the empty key occur
  // often.
  const auto key = [&] { return std::string(random() % 24, char('a' + random() % 3)); };
  for (int round = 0; round < 200; ++round) {
    Value object = Value::object();
    std::map<std::string, int> expected_members;
    Array array;
    std::vector<int> expected_items;
    for (int step = 0; step < 60; ++step) {
      const std::string k = key();
      const int n = int(random() % 1000);
      // Cases 0 and 1 both set a member, which makes set twice as likely as any other operation.
      switch (random() % 8) {
        case 0:
        case 1:
          object.set(k, n);
          expected_members[k] = n;
          break;
        case 2:
          // Object erase reports whether a member was removed, checked against the map erasing
          // exactly one.
          EXPECT_EQ(object.as_object().erase(k), expected_members.erase(k) == 1);
          break;
        case 3:
          array.push_back(Value(n));
          expected_items.push_back(n);
          break;
        case 4:
          if (!expected_items.empty()) {
            array.pop_back();
            expected_items.pop_back();
          }
          break;
        case 5: {
          const std::size_t size = random() % 20;
          // Growth fills with null Values; the model fills with -1, which the final check maps to
          // Value().
          array.resize(size);
          expected_items.resize(size, -1);
          break;
        }
        case 6:
          if (!expected_items.empty()) {
            // The model takes its new size from array, so both agree on the count random() chose.
            array.assign(random() % 5, array[0]);  // from one of its own elements
            expected_items.assign(array.size(), expected_items[0]);
          }
          break;
        case 7: {
          // Moves from a copy and copy-assigns from a range-built Array, so state must survive
          // both paths.
          Value copy = object;
          object = std::move(copy);
          Array array_copy(array.begin(), array.end());
          array = array_copy;
          break;
        }
      }
    }
    ASSERT_EQ(object.as_object().size(), expected_members.size());
    auto it = expected_members.begin();
    // Members iterate in the map's key order, and lookup by key agrees with each one.
    for (const Member& m : object.as_object()) {
      EXPECT_EQ(m.key.view(), it->first);
      EXPECT_EQ(m.value, Value(it->second));
      EXPECT_EQ(object[it->first], Value(it->second));
      ++it;
    }
    ASSERT_EQ(array.size(), expected_items.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      EXPECT_EQ(array[i], expected_items[i] < 0 ? Value() : Value(expected_items[i]));
    }
  }
}

// A value assigned or appended from inside itself: the source must outlive the release or
// the growth of its container.
TEST(JsonValue, AssignmentsFromItsOwnElements) {
  // 40 bytes exceeds the inline limit, so this string lives in a heap block.
  const std::string long_text(40, 'q');
  Value v = read(R"({"a":[")" + long_text + R"(",{"b":[1,2]}]})");
  // v is assigned from an element nested inside its own contents.
  v = std::move(v.as_object().find("a")->as_array()[1]);
  EXPECT_EQ(write_json(v), R"({"b":[1,2]})");
  v = v["b"];
  EXPECT_EQ(write_json(v), "[1,2]");
  for (int round = 0; round < 6; ++round) {
    Array& items = v.as_array();
    while (items.size() < items.capacity()) items.push_back(items[0]);
    // Filling to capacity first makes this push reallocate while its argument refers into the old
    // storage.
    items.push_back(items.back());  // at capacity: growing moves the element
    items.emplace_back(long_text);
    items.push_back(items.back());
  }
  for (const Value& item : v.as_array()) EXPECT_TRUE(item.is_unsigned() || item.is_string(long_text));
  Array nested{Value(Array{Value(long_text)})};
  // nested is assigned from an array held inside one of its own elements.
  nested = std::move(nested[0].as_array());
  EXPECT_TRUE(nested[0].is_string(long_text));
}

// Objects large enough to be sorted through positions: the reader keeps the last value of
// every repeated key, in byte order, against a plain reading of the text.
TEST(JsonReader, LargeObjectsKeepTheLastOfEachRepeatedKey) {
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    std::map<std::string, int> expected;
    std::string text = "{";
    const int count = int(random() % 60);
    for (int i = 0; i < count; ++i) {
      // A key is up to 19 copies of one of four letters plus a digit 0 to 2, so repeats are
      // common. The map keeps the last index written for each key.
      const std::string k = std::string(random() % 20, char('a' + random() % 4)) + char('0' + random() % 3);
      expected[k] = i;
      // Every member but the first is preceded by a comma.
      text += (i ? ",\"" : "\"") + k + "\":" + std::to_string(i);
    }
    const Value v = read(text + "}");
    ASSERT_EQ(v.as_object().size(), expected.size()) << text;
    auto it = expected.begin();
    for (const Member& m : v.as_object()) {
      EXPECT_EQ(m.key.view(), it->first);
      EXPECT_EQ(m.value, Value(it->second));
      ++it;
    }
  }
}

// The library's own parser over plain text, into its own values, with the reader's wording of
// an error: the reference for the reader, which departs from it only where no document of the
// test goes (a NUL, a leading byte order mark, nesting deeper than 512 levels).
struct LibraryReading : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  // The false argument turns off exceptions, so parse errors arrive through parse_error.
  LibraryReading(nlohmann::json& result, std::string_view input) : json_sax_dom_parser(result, false), text(input) {}
  bool parse_error(std::size_t read, const std::string&, const nlohmann::json::exception& e) {
    error = library_error_text(e);
    if (error.rfind("parse error", 0) != 0) {
      const std::string_view before = text.substr(0, read);
      // With no newline, rfind gives npos and npos + 1 wraps to 0.
      const std::size_t line_start = before.rfind('\n') + 1;  // 0 on the first line
      error = "parse error at line " + std::to_string(1 + std::count(before.begin(), before.end(), '\n')) +
              ", column " + std::to_string(read - line_start) + ": " + error;
    }
    return false;
  }
  std::string_view text;
  std::string error;
};

// Rebuilds a library value as a Value node by node, using set for members so keys are sorted as
// the reader sorts them. Null, and any type not listed, becomes a default Value.
Value from_library(const nlohmann::json& j) {
  using Type = nlohmann::json::value_t;
  switch (j.type()) {
    case Type::boolean: return Value(j.get<bool>());
    case Type::number_unsigned: return Value(j.get<std::uint64_t>());
    case Type::number_integer: return Value(j.get<std::int64_t>());
    case Type::number_float: return Value(j.get<double>());
    case Type::string: return Value(std::string_view(j.get_ref<const std::string&>()));
    case Type::array: {
      Array array;
      for (const nlohmann::json& item : j) array.push_back(from_library(item));
      return Value(std::move(array));
    }
    case Type::object: {
      Value object = Value::object();
      for (const auto& [key, item] : j.items()) object.set(key, from_library(item));
      return object;
    }
    default: return Value();
  }
}

// Documents dense with numbers of every shape (integers around 64 bits, leading zeros,
// fractions, exponents up to overflow, and cut off: "-", "1.", "1e+"), among literals, strings
// and line breaks, whole or with bytes changed: the reader gives the library's values and messages.
TEST(JsonReader, ReadsRandomDocumentsAsTheLibraryDoes) {
  std::mt19937_64 random(83);
  // pick(n) returns an int in [0, n).
  const auto pick = [&](int n) { return int(random() % unsigned(n)); };
  const auto digits = [&](std::string& token, int count) {
    for (int d = 0; d < count; ++d) token += char('0' + pick(10));
  };
  const auto number = [&] {
    std::string token = pick(3) == 0 ? "-" : "";
    // Usually 1 to 5 integer digits, but a quarter of the time 0 to 21, which can pass 64 bits or
    // leave none. The first digit is 0 one time in eight, which gives leading zeros.
    const int integer_digits = pick(4) == 0 ? pick(22) : 1 + pick(5);
    if (integer_digits > 0) token += char('0' + (pick(8) == 0 ? 0 : 1 + pick(9)));
    digits(token, integer_digits - 1);
    // The fraction and exponent may have no digits at all, which yields cut-off tokens such as
    // "1." and "1e+".
    if (pick(3) == 0) {
      token += '.';
      digits(token, pick(18));
    }
    if (pick(5) == 0) {
      token += "eE"[pick(2)];
      if (pick(3) != 0) token += "+-"[pick(2)];
      digits(token, pick(4));
    }
    return token;
  };
  const auto gap = [&] {
    static const char* const kGaps[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    return std::string(kGaps[pick(7)]);
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    static const char* const kWords[] = {"null", "true", "false", "\"a\\n\""};
    // Past depth 3 only numbers are drawn. Otherwise 0 to 8 gives a number, 9 a literal or short
    // string, and 10 or 11 a container of up to 7 entries whose keys may repeat.
    switch (depth > 3 ? 0 : pick(12)) {
      case 9: return kWords[pick(4)];
      case 10:
      case 11: {
        const bool object = pick(2) == 0;
        std::string text = object ? "{" : "[";
        for (int i = 0, n = pick(8); i < n; ++i) {
          text += (i ? "," : "") + gap();
          if (object) text += "\"k" + std::to_string(pick(6)) + "\":";
          text += value(depth + 1) + gap();
        }
        return text + (object ? "}" : "]");
      }
      default: return number();
    }
  };
  // Mutation bytes are drawn from number characters, JSON punctuation, space, newline and 'x'.
  static constexpr std::string_view kBytes = "0123456789-+.eE,:[]{}\" \nx";
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = gap() + value(0) + gap();
    // Half the documents stay whole. The rest get one or two changes, each an erase, insert,
    // overwrite or truncate at a random position.
    for (int changes = pick(2) == 0 ? 0 : 1 + pick(2); changes > 0 && !text.empty(); --changes) {
      const std::size_t at = random() % text.size();
      const char byte = kBytes[random() % kBytes.size()];
      switch (pick(4)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, byte); break;
        case 2: text[at] = byte; break;
        default: text.resize(at); break;
      }
    }
    nlohmann::json library_value;
    LibraryReading library(library_value, text);
    // Both readers must agree on success. Values are then compared through the writer, and
    // failures by exact message.
    const bool library_read = nlohmann::json::sax_parse(text, &library);
    auto ours = read_json(text);
    ASSERT_EQ(ours.ok(), library_read) << text;
    if (library_read) {
      ++read;
      EXPECT_EQ(write_json(ours.value()), write_json(from_library(library_value))) << text;
    } else {
      EXPECT_EQ(ours.error().message, library.error) << text;
    }
  }
  // Makes sure mutations do not fail nearly every document, which would leave the value comparison
  // untested.
  EXPECT_GT(read, 5000);  // enough documents are read whole
}

}  // namespace
}  // namespace kesu::json
