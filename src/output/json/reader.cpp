// The JSON reader: nlohmann/json's lexer and parser drive a SAX handler that builds the
// value model directly. The handler keeps one flat stack of values (and one of keys) for
// every open container, so no container is built before its end and the parse itself
// never recurses.
#include "output/json/reader.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/strict_json.h"

namespace kesu::json {

namespace {

// "parse error at line L, column C: " for a position counted in bytes read, with the same
// line and column arithmetic as the library's own messages.
std::string position_prefix(std::string_view text, std::size_t bytes_read) {
  bytes_read = std::min(bytes_read, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < bytes_read; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(bytes_read - line_start) + ": ";
}

// Bytes up to and including the first bracket that opens nesting level kMaxJsonDepth + 1.
// Only called after the parser refused that bracket, so the text before it is valid JSON.
std::size_t too_deep_position(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

class ValueBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(nullptr); }
  bool boolean(bool b) { return add(b); }
  bool number_integer(std::int64_t n) { return add(n); }  // "-0" arrives here as 0
  bool number_unsigned(std::uint64_t n) { return add(n); }
  bool number_float(double d, const std::string&) { return add(d); }
  // Copied rather than moved: the lexer's token buffer keeps its capacity for the next one.
  bool string(std::string& s) { return add(static_cast<const std::string&>(s)); }
  bool binary(json::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(); }
  bool key(std::string& k) {
    keys_.push_back(k);
    return true;
  }
  bool end_object() {
    const Frame frame = close();
    const std::size_t count = values_.size() - frame.first_value;
    std::vector<Member> members;
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      members.push_back(Member{std::move(keys_[frame.first_key + i]), std::move(values_[frame.first_value + i])});
    }
    keys_.resize(frame.first_key);
    values_.resize(frame.first_value);
    return add(Object::from_members(std::move(members)));
  }

  bool start_array(std::size_t) { return open(); }
  bool end_array() {
    const Frame frame = close();
    Array elements(std::make_move_iterator(values_.begin() + frame.first_value), std::make_move_iterator(values_.end()));
    values_.resize(frame.first_value);
    return add(std::move(elements));
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& e) {
    std::string text = strict_json::library_error_text(e);
    error_ = text.rfind("parse error", 0) == 0 ? text : position_prefix(input_, position) + text;
    return false;
  }

  explicit ValueBuilder(std::string_view input) : input_(input) {}

  Result<Value> finish(bool parsed) {
    if (parsed) return std::move(root_);
    if (too_deep_) {
      return CallError::generic(position_prefix(input_, too_deep_position(input_)) + "nesting deeper than " +
                                std::to_string(kMaxJsonDepth) + " levels");
    }
    return CallError::generic(error_.empty() ? std::string("parse error") : error_);
  }

 private:
  struct Frame {
    std::size_t first_value;  // the container's first value on the stack
    std::size_t first_key;    // an object's first key
  };

  bool open() {
    if (frames_.size() == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    frames_.push_back({values_.size(), keys_.size()});
    return true;
  }

  Frame close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    return frame;
  }

  // A finished value joins its open container (an object's key is already on the key
  // stack), or becomes the document.
  template <class T>
  bool add(T&& value) {
    if (frames_.empty()) {
      root_ = Value(std::forward<T>(value));
    } else {
      values_.emplace_back(std::forward<T>(value));
    }
    return true;
  }

  std::string_view input_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::vector<Frame> frames_;
  Value root_;
  std::string error_;
  bool too_deep_ = false;
};

}  // namespace

Result<Value> read_json(std::string_view text) {
  ValueBuilder builder(text);
  const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                                nlohmann::json::input_format_t::json, /*strict=*/true);
  return builder.finish(parsed);
}

}  // namespace kesu::json
