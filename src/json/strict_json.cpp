#include "json/strict_json.h"

namespace kesu::json {
namespace {

// An iterator over the text that records how far the parser has read.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char* base = nullptr;
  std::size_t* read = nullptr;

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
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
  bool operator!=(const TrackingIterator& other) const { return at != other.at; }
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
    error_ = std::move(message) + " at " + line_and_column(text_, read_);
  }
  return false;
}

std::optional<std::string> parse_events(EventHandler& handler) {
  const std::string_view text = handler.text_;
  if (text.starts_with(kByteOrderMark)) {
    return "unexpected byte order mark at " + line_and_column(text, 1);
  }
  const std::size_t nul = text.find('\0');
  const std::size_t length = nul == std::string_view::npos ? text.size() : nul;
  TrackingIterator first{text.data(), text.data(), &handler.read_};
  TrackingIterator last{text.data() + length, text.data(), &handler.read_};
  const bool parsed = nlohmann::json::sax_parse(first, last, &handler);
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
