#include "json/strict_json.h"

#include <cstring>

namespace kesu::json {
namespace {

// An iterator over the text that records how far the parser has read. The end iterator has
// no text: an iterator meets it where the text ends or holds a NUL. Between pulls the bytes
// before the next NUL (or the end of what was pulled) are read as a plain run; only at the run's
// end does the iterator ask the text for more, and then finds its place in the moved bytes.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(ParseText* source, std::size_t* read_count) : text(source), read(read_count) {}

  ParseText* text = nullptr;
  std::size_t* read = nullptr;
  // The plain run: bytes [at, limit) are pulled and none is a NUL. Refreshed by at_end().
  mutable const char* base = nullptr;
  mutable const char* at = nullptr;
  mutable const char* limit = nullptr;

  reference operator*() const {
    *read = static_cast<std::size_t>(at - base) + 1;
    return *at;
  }
  TrackingIterator& operator++() {
    ++at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++at;
    return old;
  }
  bool at_end() const { return at >= limit && run_out(); }
  // At the end of the plain run: pulls on if need be, and starts the next run.
  bool run_out() const {
    if (text == nullptr) return true;
    const auto index = static_cast<std::size_t>(at - base);
    if (!text->reach(index)) return true;
    const std::string_view seen = text->seen();
    base = seen.data();
    at = base + index;
    const void* nul = std::memchr(at, '\0', seen.size() - index);
    limit = nul != nullptr ? static_cast<const char*>(nul) : base + seen.size();
    return at == limit;
  }
  // The parser only ever compares its position with the end, once per byte: that test is first.
  bool operator==(const TrackingIterator& other) const {
    if (other.text == nullptr) return at_end();
    if (text == nullptr) return other.at_end();
    return at - base == other.at - other.base;
  }
  bool operator!=(const TrackingIterator& other) const { return !(*this == other); }
};

}  // namespace

std::string line_and_column(std::string_view text, std::size_t read) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < read && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string library_error_text(const std::exception& error) {
  std::string what = error.what();
  if (auto tag = what.find("] "); what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) {
    what.erase(0, tag + 2);
  }
  return what;
}

std::string describe_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_float(std::string_view literal) { return "floating point `" + std::string(literal) + "`"; }
std::string describe_string(std::string_view value) { return "string \"" + std::string(value) + "\""; }
std::string describe_boolean(bool value) { return std::string("boolean `") + (value ? "true" : "false") + "`"; }

bool EventHandler::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
  library_error_at_ = position;
  error_ = library_error_text(error);
  return false;
}

bool EventHandler::fail(std::string message) {
  if (error_.empty()) {
    error_ = std::move(message) + " at " + line_and_column(text(), read_);
  }
  return false;
}

bool ParseText::pull_through(std::size_t index) {
  while (index >= seen_.size() && !complete_) {
    const std::size_t before = buffer_.size();
    // A pull that adds nothing ends the text as well, so no source can keep the parser waiting.
    if (!pull(buffer_) || buffer_.size() == before) complete_ = true;
    seen_ = buffer_;
  }
  return index < seen_.size();
}

std::optional<std::string> parse_events(EventHandler& handler) {
  ParseText& source = *handler.text_;
  source.reach(kByteOrderMark.size() - 1);
  if (source.seen().starts_with(kByteOrderMark)) {
    return "unexpected byte order mark at " + line_and_column(source.seen(), 1);
  }
  TrackingIterator first(&source, &handler.read_);
  const bool parsed = nlohmann::json::sax_parse(first, TrackingIterator{}, &handler);
  // The parse stops at the first NUL or sooner, so a NUL in the text pulled so far is the first
  // one, unless it lies beyond a fault the parser met first (then the test below ignores it).
  const std::string_view text = source.seen();
  const std::size_t nul = text.find('\0');
  const bool own_error = !parsed && !handler.library_error_at_ && !handler.error_.empty();
  if (own_error) {
    return handler.error_;
  }
  // The library counts the characters it has read, so where it met the end standing in for
  // the NUL it counts nul + 1; an error it found sooner is about what came before the NUL.
  if (nul != std::string_view::npos && (parsed || handler.library_error_at_.value_or(0) > nul)) {
    return std::string(parsed ? "trailing characters" : "unexpected character NUL") + " at " +
           line_and_column(text, nul + 1);
  }
  if (!parsed) {
    std::string error = handler.error_.empty() ? std::string("parse error") : handler.error_;
    if (error.find(" line ") == std::string::npos) {
      error += " at " + line_and_column(text, handler.library_error_at_.value_or(handler.read_));
    }
    return error;
  }
  return std::nullopt;
}

}  // namespace kesu::json
