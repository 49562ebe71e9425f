// What the strict readers of JSON records share (the snapshot header, the terminal access
// file): nlohmann/json's event parser run over an input that counts how far it has read, so
// every event, not only a syntax error, can name its line and column; the library's error text
// without its tag; and the wording of typed-reading errors ("invalid type: floating point `1.5`,
// expected u32 at line 3 column 20", "missing field `x`", "duplicate field `x`"). The input is
// taken as the parser reaches it, so a text read from a file is read no further than its first
// fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::json {

// UTF-8's byte order mark. The library skips one at the start of a text; JSON text has none,
// so every reader refuses it as a character no value starts with.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// "line L column C" of the character that ends `read` characters into the text (1-based).
std::string line_and_column(std::string_view text, std::size_t read);

// A library exception's text without its "[json.exception.parse_error.101] " tag.
std::string library_error_text(const std::exception& error);

// What a reader found where it expected something else.
std::string describe_unsigned(std::uint64_t value);    // integer `7`
std::string describe_signed(std::int64_t value);       // integer `-7`
std::string describe_float(std::string_view literal);  // floating point `1.5`
std::string describe_string(std::string_view value);   // string "x"
std::string describe_boolean(bool value);              // boolean `true`
inline constexpr const char* kDescribeNull = "null";
inline constexpr const char* kDescribeObject = "map";
inline constexpr const char* kDescribeArray = "sequence";

inline std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
inline std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
inline std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(record) + " with " +
         std::to_string(fields) + " elements";
}
inline std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
inline std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// The text a parse reads, from its start: either all at hand (the constructor that takes it) or
// pulled in pieces by a subclass as the parser reaches them, so that a parse that fails early
// never pulls the rest (a file that is mostly a hole costs the bytes before it, not its length).
class ParseText {
 public:
  explicit ParseText(std::string_view whole) : seen_(whole), complete_(true) {}
  virtual ~ParseText() = default;
  ParseText(const ParseText&) = delete;
  ParseText& operator=(const ParseText&) = delete;

  // The bytes pulled so far, from the start of the text.
  std::string_view seen() const { return seen_; }
  // Whether the text has byte `index`: pulls pieces until it is at hand or the text ends.
  bool reach(std::size_t index) { return index < seen_.size() || pull_through(index); }

 protected:
  ParseText() = default;
  // Appends the text's next piece to `buffer`; false when nothing follows (the end, or a
  // failure the subclass keeps for its caller). A text given whole has nothing to pull.
  virtual bool pull(std::string&) { return false; }

 private:
  bool pull_through(std::size_t index);

  std::string buffer_;
  std::string_view seen_;
  bool complete_ = false;
};

// An event handler that knows how far the parser has read and keeps the first error: the
// library's (with its position) or its own, raised through fail().
class EventHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit EventHandler(std::string_view text) : whole_(text), text_(&whole_) {}
  explicit EventHandler(ParseText& text) : whole_(std::string_view{}), text_(&text) {}
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  bool binary(binary_t&) override { return false; }  // JSON text has no binary values
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override;

  // The text read so far (all of it once the parse has reached its end).
  std::string_view text() const { return text_->seen(); }
  std::size_t read() const { return read_; }

 protected:
  // Records `message` at the current position ("... at line L column C") and stops the parse.
  bool fail(std::string message);

 private:
  friend std::optional<std::string> parse_events(EventHandler& handler);

  ParseText whole_;  // the text given whole, when it is
  ParseText* text_;
  std::size_t read_ = 0;  // characters the parser has taken
  std::string error_;
  std::optional<std::size_t> library_error_at_;  // set when the library reported the error
};

// Runs the parser over the handler's text: one value, nothing but white space around it. The
// parser takes a NUL byte for the end of its input, and JSON allows none anywhere, so the text
// is parsed up to the first one and the NUL itself is the fault when that part is valid. A
// byte order mark at the start is refused before the parser, which would skip it, sees it.
// Returns the first error, or nothing.
std::optional<std::string> parse_events(EventHandler& handler);

}  // namespace kesu::json
