// POSIX TZ rules in the form of the TZif footer (RFC 8536, section 3.3): POSIX's grammar, with
// transition hours signed and up to 167. A rule is evaluated year by year on the calendar of
// the date library.
#include "fares/posix_zone_rule.h"

#include <date/date.h>

#include <limits>

namespace kesu::fares {
namespace {

constexpr std::int32_t kHour = 3600;

// A cursor over the rule text; every reader consumes what it accepts.
class RuleText {
 public:
  explicit RuleText(std::string_view text) : text_(text) {}

  bool done() const { return at_ == text_.size(); }
  bool next_is(char c) const { return !done() && text_[at_] == c; }

  bool take(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }

  // 1 to `most_digits` decimal digits whose value is at most `limit`.
  std::optional<std::int32_t> number(int most_digits, std::int32_t limit) {
    std::int32_t value = 0;
    int digits = 0;
    for (; digits < most_digits && !done() && text_[at_] >= '0' && text_[at_] <= '9'; ++digits, ++at_) {
      value = value * 10 + (text_[at_] - '0');
    }
    if (digits == 0 || value > limit) return std::nullopt;
    return value;
  }

  // A zone abbreviation: three or more letters, or three or more letters, digits, '+' and '-'
  // between '<' and '>'.
  bool name() {
    const bool quoted = take('<');
    std::size_t length = 0;
    for (; !done(); ++at_, ++length) {
      const char c = text_[at_];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!letter && !(quoted && ((c >= '0' && c <= '9') || c == '+' || c == '-'))) break;
    }
    return length >= 3 && (!quoted || take('>'));
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `hour_limit` written in at most `hour_digits`.
  std::optional<std::int32_t> time(int hour_digits, std::int32_t hour_limit) {
    const bool negative = take('-');
    if (!negative) take('+');
    const auto hours = number(hour_digits, hour_limit);
    if (!hours) return std::nullopt;
    std::int32_t seconds = *hours * kHour;
    for (const std::int32_t unit : {60, 1}) {
      if (!take(':')) break;
      const auto part = number(2, 59);
      if (!part) return std::nullopt;
      seconds += *part * unit;
    }
    return negative ? -seconds : seconds;
  }

  // The offset of a standard or daylight clock: hours 0 to 24, positive west of Greenwich.
  std::optional<std::int32_t> offset() { return time(2, 24); }

  // ,date[/time] of a clock change.
  std::optional<PosixTransition> transition() {
    if (!take(',')) return std::nullopt;
    PosixTransition t;
    if (take('J')) {
      const auto n = number(3, 365);
      if (!n || *n == 0) return std::nullopt;
      t.day = PosixTransition::Day::julian;
      t.number = static_cast<std::uint16_t>(*n);
    } else if (take('M')) {
      t.day = PosixTransition::Day::month_week_day;
      const auto month = number(2, 12);
      if (!month || *month == 0 || !take('.')) return std::nullopt;
      const auto week = number(1, 5);
      if (!week || *week == 0 || !take('.')) return std::nullopt;
      const auto weekday = number(1, 6);
      if (!weekday) return std::nullopt;
      t.month = static_cast<std::uint8_t>(*month);
      t.week = static_cast<std::uint8_t>(*week);
      t.weekday = static_cast<std::uint8_t>(*weekday);
    } else {
      const auto n = number(3, 365);
      if (!n) return std::nullopt;
      t.day = PosixTransition::Day::zero_based;
      t.number = static_cast<std::uint16_t>(*n);
    }
    if (take('/')) {
      const auto at = time(3, 167);
      if (!at) return std::nullopt;
      t.seconds = *at;
    }
    return t;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

date::sys_days transition_day(const PosixTransition& t, date::year year) {
  using date::days;
  const date::sys_days first{year / date::January / 1};
  switch (t.day) {
    case PosixTransition::Day::julian:
      return first + days{t.number - 1 + (year.is_leap() && t.number >= 60 ? 1 : 0)};
    case PosixTransition::Day::zero_based:
      return first + days{t.number};
    case PosixTransition::Day::month_week_day:
      break;
  }
  const date::month month{t.month};
  const date::weekday weekday{t.weekday};
  return t.week == 5 ? date::sys_days{year / month / weekday[date::last]}
                     : date::sys_days{year / month / weekday[t.week]};
}

// The UTC second of a clock change in `year`, whose local time is read on the clock that runs
// until then.
std::int64_t transition_utc(const PosixTransition& t, date::year year, std::int32_t offset_before) {
  return std::int64_t{transition_day(t, year).time_since_epoch().count()} * 86400 + t.seconds - offset_before;
}

}  // namespace

std::optional<PosixZoneRule> parse_posix_zone_rule(std::string_view text) {
  RuleText in(text);
  PosixZoneRule rule;
  if (!in.name()) return std::nullopt;
  const auto standard = in.offset();
  if (!standard) return std::nullopt;
  rule.standard_offset = rule.daylight_offset = -*standard;
  if (in.done()) return rule;

  if (!in.name()) return std::nullopt;
  rule.daylight_offset = rule.standard_offset + kHour;
  if (!in.done() && !in.next_is(',')) {
    const auto daylight = in.offset();
    if (!daylight) return std::nullopt;
    rule.daylight_offset = -*daylight;
  }
  // A daylight clock without the days it runs changes nothing.
  if (in.done()) {
    rule.daylight_offset = rule.standard_offset;
    return rule;
  }
  const auto start = in.transition();
  if (!start) return std::nullopt;
  const auto end = in.transition();
  if (!end || !in.done()) return std::nullopt;
  rule.daylight = true;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

std::int64_t posix_offset_at(const PosixZoneRule& rule, std::int64_t utc_seconds) {
  if (!rule.daylight) return rule.standard_offset;
  const date::sys_seconds instant{std::chrono::seconds{utc_seconds}};
  const date::year year = date::year_month_day{date::floor<date::days>(instant)}.year();
  // The clock is the one the last change at or before the instant set. A change lies within
  // 167 hours (and an offset) of its day, so some change of the year before last always
  // precedes the instant, and the changes of the following year may already have come. Changes
  // are visited year by year, in a year the end before the start, and on a tie the one visited
  // last wins: of two years the later year's change, whether it starts or ends daylight time
  // (as the zone database's own reader has it); of one year the start. So daylight time all
  // year, which ends each year at the very instant the next year's starts, stays on.
  std::int64_t last = std::numeric_limits<std::int64_t>::min();
  bool daylight = false;
  for (int k = -2; k <= 1; ++k) {
    const date::year y = year + date::years{k};
    for (const bool start : {false, true}) {
      const std::int64_t at = start ? transition_utc(rule.start, y, rule.standard_offset)
                                    : transition_utc(rule.end, y, rule.daylight_offset);
      if (at <= utc_seconds && at >= last) {
        last = at;
        daylight = start;
      }
    }
  }
  return daylight ? rule.daylight_offset : rule.standard_offset;
}

std::optional<std::int64_t> posix_unique_utc_of_local(const PosixZoneRule& rule, std::int64_t local_seconds) {
  const std::int64_t on_standard = local_seconds - rule.standard_offset;
  const std::int64_t on_daylight = local_seconds - rule.daylight_offset;
  const bool standard = posix_offset_at(rule, on_standard) == rule.standard_offset;
  const bool daylight = posix_offset_at(rule, on_daylight) == rule.daylight_offset;
  if (standard && daylight && on_standard != on_daylight) return std::nullopt;  // repeated
  if (standard) return on_standard;
  if (daylight) return on_daylight;
  return std::nullopt;  // skipped
}

}  // namespace kesu::fares
