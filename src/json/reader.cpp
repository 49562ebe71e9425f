// The JSON reader: nlohmann/json's lexer and parser drive a SAX handler that builds the
// value model directly.
//
// The lexer reads through an input type of our own, which gives it specializations of our own
// too: its float conversion, std::from_chars (correctly rounded, like strtod, and several times
// faster) on the number token the lexer has already checked, with strtod kept for the rare
// token from_chars does not convert (out of range, a locale's decimal comma); and its scan,
// which reads a well-formed number in one pass over the text instead of byte by byte.
#include "json/reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/strict_json.h"

namespace kesu::json {
namespace {

using CharTraits = std::char_traits<char>;

// Tells, byte by byte through text the lexer has taken, whether a byte belongs to a string
// (its quotes included), so that a bracket or a NUL can be told from one written in a string.
class StringTracker {
 public:
  bool in_string(char c) {
    if (escaped_) {
      escaped_ = false;
      return true;
    }
    if (inside_) {
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inside_ = false;
      }
      return true;
    }
    inside_ = c == '"';
    return inside_;
  }

 private:
  bool inside_ = false;
  bool escaped_ = false;
};

// The text as the lexer reads it: byte by byte, then end of file.
//
// The lexer takes a NUL byte where a token starts for the end of its input, so a document
// followed by a NUL and anything at all would read as that document. Here a NUL outside a
// string reaches the lexer as a code no byte has, which it refuses like any other stray
// character; inside a string it stays the NUL the lexer refuses as an unescaped control
// character. Finding the first NUL up front keeps the per-byte test the end test it was.
class TextInput {
 public:
  using char_type = char;

  explicit TextInput(std::string_view text)
      : first_(text.data()), current_(first_), end_(first_ + text.size()), stop_(next_stop(first_)) {}

  CharTraits::int_type get_character() {
    if (current_ == stop_) [[unlikely]] return at_stop();
    return CharTraits::to_int_type(*current_++);
  }

  // The bytes after the last one taken, up to the next NUL or the end, for the lexer to take a
  // token at once: it then skips the bytes it took.
  std::string_view ahead() const { return std::string_view(current_, static_cast<std::size_t>(stop_ - current_)); }
  void skip(std::size_t bytes) { current_ += bytes; }

 private:
  // Not a byte, and not a character any JSON token starts with or holds.
  static constexpr CharTraits::int_type kStrayNul = 0x100;

  const char* next_stop(const char* from) const {
    if (from == end_) return end_;
    const void* nul = std::memchr(from, '\0', static_cast<std::size_t>(end_ - from));
    return nul != nullptr ? static_cast<const char*>(nul) : end_;
  }

  // The lexer refuses the first NUL either way and reads no further, but the input stays
  // bounded if it ever did.
  [[gnu::noinline]] CharTraits::int_type at_stop() {
    if (current_ == end_) return CharTraits::eof();
    StringTracker strings;
    for (const char* c = first_; c != current_; ++c) strings.in_string(*c);
    const bool in_string = strings.in_string('\0');
    stop_ = next_stop(++current_);
    return in_string ? 0 : kStrayNul;
  }

  const char* first_;
  const char* current_;
  const char* end_;
  const char* stop_;  // the next NUL, or the end
};

// A number token that the lexer can take at once.
struct WholeNumber {
  std::size_t rest;          // its bytes after the first
  bool integer;              // no fraction or exponent, and at most 18 digits: fits 64 bits either sign
  std::uint64_t magnitude;   // an integer's absolute value
};

// The number token that starts with `first` ('-' or a digit) and goes on in `ahead`, where it
// ends as the lexer's scan ends it, if it is well-formed and a byte of `ahead` follows it.
// Anything else (a malformed number, one that runs into a NUL or the end, a longer integer) is
// left to the lexer's own scan, which names the fault.
std::optional<WholeNumber> whole_number(char first, std::string_view ahead) {
  const auto digit = [&](std::size_t i) { return i < ahead.size() && ahead[i] >= '0' && ahead[i] <= '9'; };
  const auto is = [&](std::size_t i, char c) { return i < ahead.size() && ahead[i] == c; };
  std::size_t i = 0;
  char lead = first;
  if (first == '-') {
    if (!digit(0)) return std::nullopt;
    lead = ahead[i++];
  }
  // A leading 0 is the whole integer part: "01" is the number 0, then a 1.
  std::uint64_t magnitude = static_cast<std::uint64_t>(lead - '0');
  std::size_t integer_digits = 1;
  if (lead != '0') {
    for (; digit(i); ++i, ++integer_digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(ahead[i] - '0');
  }
  bool integer = true;
  if (is(i, '.')) {
    if (!digit(++i)) return std::nullopt;
    while (digit(i)) ++i;
    integer = false;
  }
  if (is(i, 'e') || is(i, 'E')) {
    if (is(++i, '+') || is(i, '-')) ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
    integer = false;
  }
  // An integer of more digits may not fit 64 bits: the lexer's scan tells.
  if (i == ahead.size() || (integer && integer_digits > 18)) return std::nullopt;
  return WholeNumber{i, integer, magnitude};
}

}  // namespace
}  // namespace kesu::json

NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {

template <>
__attribute__((nonnull(2)))
void lexer<nlohmann::json, kesu::json::TextInput>::strtof(double& f, const char* str, char** endptr) noexcept {
  const char* end = str + std::strlen(str);
  const std::from_chars_result converted = std::from_chars(str, end, f);
  if (converted.ec == std::errc() && converted.ptr == end) {
    *endptr = const_cast<char*>(end);
    return;
  }
  f = std::strtod(str, endptr);
}

// The parser takes its next token in thirteen places, and read_json below is flattened: the
// library's parser, the handler and this scan are inlined into it, so the whitespace and the
// punctuation around values (half the tokens of a matrix) cost no call. Each kind of value is
// read out of line, by one flattened function: a copy of the whole lexer at each of the
// thirteen places took minutes to compile. Nothing is flattened under the address sanitizer,
// whose checks make a flattened lexer and parser take many minutes to compile.
#if defined(__SANITIZE_ADDRESS__)
#define KESU_FLATTEN
#else
#define KESU_FLATTEN __attribute__((flatten))
#endif
#define KESU_OUT_OF_LINE __attribute__((noinline)) KESU_FLATTEN

// The library's scan, but for the comments the reader never allows.
template <>
inline lexer_base<nlohmann::json>::token_type lexer<nlohmann::json, kesu::json::TextInput>::scan() {
  if (position.chars_read_total == 0 && !skip_bom()) [[unlikely]] {
    error_message = "invalid BOM; must be 0xEF 0xBB 0xBF if given";
    return token_type::parse_error;
  }
  skip_whitespace();
  switch (current) {
    case '[': return token_type::begin_array;
    case ']': return token_type::end_array;
    case '{': return token_type::begin_object;
    case '}': return token_type::end_object;
    case ':': return token_type::name_separator;
    case ',': return token_type::value_separator;
    case 't':
    case 'f':
    case 'n':
      return [this]() KESU_OUT_OF_LINE {
        if (current == 't') return scan_literal("true", 4, token_type::literal_true);
        if (current == 'f') return scan_literal("false", 5, token_type::literal_false);
        return scan_literal("null", 4, token_type::literal_null);
      }();
    case '"': return [this]() KESU_OUT_OF_LINE { return scan_string(); }();
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return [this]() KESU_OUT_OF_LINE {
        const char first = static_cast<char>(current);
        const std::string_view ahead = ia.ahead();
        const auto number = kesu::json::whole_number(first, ahead);
        if (!number) return scan_number();
        // What scan_number leaves: the token in both buffers (the number's copy with the
        // locale's decimal point), and the byte after it read and put back (a line break put
        // back leaves the column at 0).
        token_buffer.assign(1, first).append(ahead.data(), number->rest);
        token_string.assign(token_buffer.begin(), token_buffer.end());
        if (decimal_point_char != '.') {
          std::replace(token_buffer.begin(), token_buffer.end(), '.', static_cast<char>(decimal_point_char));
        }
        const char next = ahead[number->rest];
        position.chars_read_total += number->rest;
        position.chars_read_current_line = next == '\n' ? 0 : position.chars_read_current_line + number->rest;
        current = std::char_traits<char>::to_int_type(next);
        next_unget = true;
        ia.skip(number->rest + 1);
        if (!number->integer) {
          char* end = nullptr;
          strtof(value_float, token_buffer.data(), &end);
          return token_type::value_float;
        }
        if (first != '-') {
          value_unsigned = number->magnitude;
          return token_type::value_unsigned;
        }
        value_integer = -static_cast<std::int64_t>(number->magnitude);
        return token_type::value_integer;
      }();
    case '\0':
    case std::char_traits<char>::eof():
      return token_type::end_of_input;
    default:
      error_message = "invalid literal";
      return token_type::parse_error;
  }
}

// The library's wording of a syntax error, out of line: the parser words one at a dozen places,
// and a copy at each of them in read_json took a third of the file's compile time.
template <>
[[gnu::noinline]] std::string parser<nlohmann::json, kesu::json::TextInput>::exception_message(const token_type expected,
                                                                                           const std::string& context) {
  std::string message = "syntax error ";
  if (!context.empty()) message += concat("while parsing ", context, ' ');
  message += "- ";
  if (last_token == token_type::parse_error) {
    message += concat(m_lexer.get_error_message(), "; last read: '", m_lexer.get_token_string(), '\'');
  } else {
    message += concat("unexpected ", lexer_t::token_type_name(last_token));
  }
  if (expected != token_type::uninitialized) message += concat("; expected ", lexer_t::token_type_name(expected));
  return message;
}

}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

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
  StringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.in_string(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// A stack of values or members that only ever relocates its items: growing copies bytes,
// and a finished container takes its items over with memcpy, after which the stack simply
// forgets them.
template <class T>
class RelocatingStack {
 public:
  RelocatingStack() = default;
  RelocatingStack(const RelocatingStack&) = delete;
  RelocatingStack& operator=(const RelocatingStack&) = delete;
  ~RelocatingStack() {
    for (std::size_t i = 0; i < size_; ++i) items_[i].~T();
    std::free(items_);
  }

  std::size_t size() const { return size_; }
  T* at(std::size_t i) { return items_ + i; }
  T& back() { return items_[size_ - 1]; }
  template <class... Args>
  void push(Args&&... args) {
    if (size_ == capacity_) grow();
    new (items_ + size_) T{std::forward<Args>(args)...};
    ++size_;
  }
  // Drops the items from `first` on without destroying them: they were relocated.
  void forget_from(std::size_t first) { size_ = first; }

 private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    void* grown = std::realloc(static_cast<void*>(items_), capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    items_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The SAX handler. Open arrays gather their elements on one value stack and open objects
// their members on one member stack (a key arrives first, its value fills the member), so no
// container is built before its end and the parse itself never recurses.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  explicit ValueBuilder(std::string_view input) : input_(input) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t n) { return add(Value(n)); }  // "-0" arrives here as 0
  bool number_unsigned(std::uint64_t n) { return add(Value(n)); }
  bool number_float(double d, const std::string&) { return add(Value(d)); }
  bool string(std::string& s) { return add(Value(std::string_view(s))); }
  bool binary(json::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    members_.push(Key(k), Value());
    return true;
  }
  bool end_object() {
    const std::size_t first = close();
    Object object = Object::relocate_from(members_.at(first), members_.size() - first);
    members_.forget_from(first);
    return add(Value(std::move(object)));
  }

  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    const std::size_t first = close();
    Array array = Array::relocate_from(values_.at(first), values_.size() - first);
    values_.forget_from(first);
    return add(Value(std::move(array)));
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& e) {
    std::string text = library_error_text(e);
    error_ = text.rfind("parse error", 0) == 0 ? text : position_prefix(input_, position) + text;
    return false;
  }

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
    std::size_t first;  // the container's first item on its stack
    bool object;
  };

  bool open(bool object) {
    if (frames_.size() == kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    frames_.push_back({object ? members_.size() : values_.size(), object});
    return true;
  }

  std::size_t close() {
    const std::size_t first = frames_.back().first;
    frames_.pop_back();
    return first;
  }

  // A finished value fills the member whose key came last, joins the open array, or
  // becomes the document.
  bool add(Value&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (frames_.back().object) {
      members_.back().value = std::move(value);
    } else {
      values_.push(std::move(value));
    }
    return true;
  }

  std::string_view input_;
  RelocatingStack<Value> values_;
  RelocatingStack<Member> members_;
  std::vector<Frame> frames_;
  Value root_;
  std::string error_;
  bool too_deep_ = false;
};

}  // namespace

// Flattened: see the lexer's scan above.
KESU_FLATTEN Result<Value> read_json(std::string_view text) {
  // The library's lexer skips a byte order mark at the start; JSON text has none.
  if (text.starts_with(kByteOrderMark)) {
    return CallError::generic(position_prefix(text, 1) +
                              "syntax error while parsing value - unexpected byte order mark; "
                              "expected '[', '{', or a literal");
  }
  ValueBuilder builder(text);
  nlohmann::detail::parser<nlohmann::json, TextInput> parser{TextInput(text)};
  const bool parsed = parser.sax_parse(&builder, /*strict=*/true);
  return builder.finish(parsed);
}

}  // namespace kesu::json
