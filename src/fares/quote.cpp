// Pricing one leg under Fares v1 or v2, with the catalog's quote cache.
#include "fares/quote.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <variant>
#include <vector>

#include "fares/amount.h"
#include "fares/catalog.h"
#include "fares/cells.h"
#include "fares/event_day.h"
#include "fares/fare_url.h"
#include "json/writer.h"

namespace kesu::fares {

namespace {

// 2^53 - 1, the largest integer below which every integer is exact in a binary64 JSON number;
// rule_priority refuses anything above it.
constexpr std::uint64_t kMaxRulePriority = 9007199254740991;

using Evaluation = std::variant<json::Array, FareCode>;

// The fallback after the switch covers values outside the enumerators.
const char* code_name(FareCode code) {
  switch (code) {
    case FareCode::InvalidData: return "invalid_data";
    case FareCode::NoRule: return "no_rule";
    case FareCode::ScheduleUnresolved: return "schedule_unresolved";
    case FareCode::UnsupportedRule: return "unsupported_rule";
  }
  return "invalid_data";
}

const char* default_reason(FareCode code) {
  switch (code) {
    case FareCode::InvalidData: return "The saved fare data is incomplete or inconsistent.";
    case FareCode::NoRule: return "No published boarding fare matches this route and these stops.";
    case FareCode::ScheduleUnresolved: return "A scheduled boarding time is needed for this fare.";
    case FareCode::UnsupportedRule: return "These fare conditions cannot yet be priced.";
  }
  return "";
}

// True only for a JSON string equal to the text byte for byte; the number 1 never equals "1".
bool is_string(const json::Value& value, std::string_view text) {
  const auto s = value.string_if();
  return s.has_value() && *s == text;
}

// ---- Fares v1 --------------------------------------------------------------------------

// A fare rule applies to the leg when each of its filled conditions holds; zones compare as
// JSON values, so the number 1 is not the string "1".
bool fare_rule_matches(const json::Value& rule, std::string_view route_id, const FareLegPlan& plan) {
  const json::Value& route = cell(rule, "route_id");
  // A blank route_id applies to every route; a filled one must be a string equal to the leg's
  // route.
  if (is_filled(route) && !is_string(route, route_id)) return false;
  const json::Value& origin = cell(rule, "origin_id");
  // zone_id points at the shared null when the stop has no zone_id, so a filled origin never
  // matches such a stop.
  if (is_filled(origin) && !(origin == *plan.from_stop.zone_id)) return false;
  const json::Value& destination = cell(rule, "destination_id");
  if (is_filled(destination) && !(destination == *plan.to_stop.zone_id)) return false;
  return true;
}

Evaluation evaluate_v1(const FareTables& t, const FareLegPlan& plan, std::string_view route_id) {
  // A fare's agency_id is compared with this value as JSON, not as text.
  const json::Value& agency_id = cell(t.agency[plan.agency_row], "agency_id");
  json::Array options;
  std::string scratch;
  // Fare rows that share a fare id share its rules, whose verdict on this leg is the same for
  // each: the rules of such an id are walked once, for its first row, and the verdict kept in
  // the id's slot (tables.h); the rules of an id that one row gives are walked for it alone.
  struct RulesVerdict {
    bool walked = false;
    bool matched = false;
    bool contained = false;
  };
  // There is one verdict per slot, made fresh on each evaluation, because a verdict holds only for
  // this leg.
  std::vector<RulesVerdict> shared(t.fare_rules_slots);
  for (std::size_t row = 0; row < t.fare_attributes.size(); ++row) {
    const json::Value& fare = t.fare_attributes[row];
    const json::Value& scope = cell(fare, "agency_id");
    // A fare naming an agency counts only for that agency; a fare with a blank agency_id counts
    // only while agency_by_id holds at most one id.
    if (is_filled(scope) ? !(scope == agency_id) : t.agency_by_id.size() > 1) continue;

    const json::Value& fare_id = cell(fare, "fare_id");
    // A fare whose fare_id is absent or null, or which has no rows in fare_rules, applies to every
    // leg of its agency and goes straight to pricing.
    if (!fare_id.is_null()) {
      const std::span<const RowPosition> rules = t.fare_rules_by_fare.find(value_text_view(fare_id, scratch));
      if (!rules.empty()) {
        // An empty fare_rules_slot table puts every row in kNoRulesSlot, so each row's rules are
        // walked on their own.
        const std::uint32_t slot = t.fare_rules_slot.empty() ? FareTables::kNoRulesSlot : t.fare_rules_slot[row];
        RulesVerdict alone;
        // alone lives for one iteration only, so a row without a shared slot never reuses another
        // row's verdict.
        RulesVerdict& verdict = slot == FareTables::kNoRulesSlot ? alone : shared[slot];
        if (!verdict.walked) {
          verdict.walked = true;
          for (RowPosition r : rules) {
            if (!fare_rule_matches(t.fare_rules[r], route_id, plan)) continue;
            verdict.matched = true;
            verdict.contained = verdict.contained || is_filled(cell(t.fare_rules[r], "contains_id"));
          }
        }
        // The fare applies only when at least one of its rules matches the leg.
        if (!verdict.matched) continue;
        // One matching rule with a contains_id refuses the whole quote at once, and the options
        // already gathered are discarded.
        if (verdict.contained) return FareCode::UnsupportedRule;
      }
    }

    const std::optional<double> amount = parse_fare_amount(cell(fare, "price"), cell(fare, "currency_type"));
    const json::Value& payment = cell(fare, "payment_method");
    // A bad price or a payment_method other than the strings "0" and "1" refuses the whole quote
    // rather than skipping this fare.
    if (!amount || !(is_string(payment, "0") || is_string(payment, "1"))) return FareCode::InvalidData;
    json::Object option;
    option.set("amount", fare_amount_value(*amount));
    option.set("currency", cell(fare, "currency_type"));
    option.set("media", json::Value(is_string(payment, "0") ? "Pay on board" : "Pay before boarding"));
    option.set("name", json::Value("Published fare"));
    // productId is the fare_id value as written, and it is null when the column is absent.
    option.set("productId", fare_id);
    options.emplace_back(std::move(option));
  }
  // An empty list here comes back from quote_fare_leg as NoRule.
  return options;
}

// ---- Fares v2 --------------------------------------------------------------------------

enum class Verdict : std::uint8_t { Matches, NoMatch, Undecidable };

// The verdicts of the timeframe groups met during one evaluation, by side and group text.
class TimeframeMemo {
 public:
  const Verdict* find(int side, std::string_view group) const {
    auto it = verdicts_.find(key(side, group));
    return it == verdicts_.end() ? nullptr : &it->second;
  }
  // emplace keeps the first verdict stored; find always runs before store, so each key is stored
  // once.
  void store(int side, std::string_view group, Verdict verdict) { verdicts_.emplace(key(side, group), verdict); }

 private:
  // The side prefix keeps the two sides apart: group "peak" is "fpeak" on the from side and
  // "tpeak" on the to side. They need separate keys because each side has its own event.
  static std::string key(int side, std::string_view group) {
    std::string k(1, side == 0 ? 'f' : 't');
    k += group;
    return k;
  }
  TextMap<Verdict> verdicts_;
};

// Whether a service runs on the event's date: calendar_dates decide first, then the calendar;
// a service known only from calendar_dates does not run on other dates; none when unknown or
// when an exception type is neither "1" nor "2".
std::optional<bool> service_runs(const FareTables& t, std::string_view service, const FareEventDayResult& event) {
  // Maps a service to its calendar_dates rows, indexed by date text.
  const auto dates = t.calendar_dates_by_service.find(service);
  if (dates != t.calendar_dates_by_service.end()) {
    // An exception on the event's exact date overrides the calendar.
    if (auto at = dates->second.find(event.date)) {
      const json::Value& exception = cell(t.calendar_dates[*at], "exception_type");
      if (is_string(exception, "1")) return true;
      if (is_string(exception, "2")) return false;
      return std::nullopt;
    }
  }
  if (auto at = t.calendar_by_service.find(service)) {
    const json::Value& row = t.calendar[*at];
    const std::string start = fare_value_text(cell(row, "start_date"));
    const std::string end = fare_value_text(cell(row, "end_date"));
    // The range is inclusive and is compared as text, which follows date order for same-length
    // YYYYMMDD texts. The weekday column must be the string "1"; the number 1 does not count.
    return start <= event.date && event.date <= end && is_string(cell(row, event.weekday), "1");
  }
  // A service listed in calendar_dates, but not on this date, and with no calendar row does not
  // run.
  if (dates != t.calendar_dates_by_service.end()) return false;
  return std::nullopt;
}

Verdict match_timeframe_row(const FareTables& t, const json::Value& row, const FareEventDayResult& event) {
  const json::Value& start_value = cell(row, "start_time");
  const json::Value& end_value = cell(row, "end_time");
  // A window with only one end given is undecidable. Both ends blank means the whole day, 0 to
  // 86400.
  if (is_filled(start_value) != is_filled(end_value)) return Verdict::Undecidable;
  const std::optional<std::uint32_t> start = parse_fare_time(start_value, 0);
  const std::optional<std::uint32_t> end = parse_fare_time(end_value, 86400);
  // The end is exclusive, and start >= end is undecidable, so a window such as 22:00:00 to
  // 02:00:00 cannot be decided.
  if (!start || !end || *start >= *end) return Verdict::Undecidable;
  const json::Value& service = cell(row, "service_id");
  // Only a null service is refused; a blank but non-null service such as "" is still looked up by
  // its text.
  if (service.is_null()) return Verdict::Undecidable;
  const std::optional<bool> runs = service_runs(t, fare_value_text(service), event);
  if (!runs) return Verdict::Undecidable;
  // Event seconds run from 0 to 86399, so an end of 24:00:00 (86400) covers the rest of the day.
  return *runs && *start <= event.seconds && event.seconds < *end ? Verdict::Matches : Verdict::NoMatch;
}

Verdict match_timeframe_group(TimeframeMemo& memo, const FareTables& t, int side, const json::Value& group,
                              const std::optional<FareEventDayResult>& event) {
  // A blank group becomes "", which yields Matches and is memoised under "" like any other group.
  std::string text = is_blank(group) ? std::string() : fare_value_text(group);
  if (const Verdict* known = memo.find(side, text)) return *known;
  Verdict verdict = Verdict::Matches;  // a rule without a timeframe on this side
  if (!text.empty()) {
    const std::span<const RowPosition> rows = t.timeframes_by_group.find(text);
    // An unknown group, or a group with no event to test against, is undecidable.
    if (rows.empty() || !event) {
      verdict = Verdict::Undecidable;
    } else {
      bool matched = false;
      // The group matches when any row matches, but a single undecidable row makes the whole group
      // undecidable, even after a match.
      for (RowPosition r : rows) {
        const Verdict row = match_timeframe_row(t, t.timeframes[r], *event);
        if (row == Verdict::Undecidable) {
          verdict = Verdict::Undecidable;
          break;
        }
        matched = matched || row == Verdict::Matches;
      }
      if (verdict != Verdict::Undecidable) verdict = matched ? Verdict::Matches : Verdict::NoMatch;
    }
  }
  memo.store(side, text, verdict);
  return verdict;
}

// A blank priority is 0; otherwise the cell text must be digits worth at most 2^53 - 1.
std::optional<std::uint64_t> rule_priority(const json::Value& rule) {
  const json::Value& value = cell(rule, "rule_priority");
  // False, 0 and "" are blank, so they count as priority 0.
  if (is_blank(value)) return 0;
  // The text must be all digits, so the number 2.5 ("2.5"), the number 100.0 ("100.0") and "-1"
  // are all refused, while the number 5 ("5") passes.
  const std::string text = fare_value_text(value);
  if (text.empty()) return std::nullopt;
  std::uint64_t priority = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    priority = priority * 10 + std::uint64_t(c - '0');
    // The check after each digit keeps the running value at or below 2^53 - 1. The next step,
    // times 10 plus 9, therefore stays well inside 64 bits.
    if (priority > kMaxRulePriority) return std::nullopt;
  }
  return priority;
}

Evaluation evaluate_v2(const FareTables& t, const FareLegPlan& plan, const FareQuoteRequest& request) {
  // request.unresolved matters only when some candidate rule has a timeframe.
  if (plan.needs_time && request.unresolved) return FareCode::ScheduleUnresolved;
  std::optional<FareEventDayResult> from_event;
  std::optional<FareEventDayResult> to_event;
  if (plan.needs_time) {
    // Service-day times count on the agency's zone. Each event is then read on its stop's own
    // zone, or on the agency's zone when the stop gives none.
    const std::string agency_zone = fare_value_text(cell(t.agency[plan.agency_row], "agency_timezone"));
    const auto target = [&](const FareStopContext& stop) -> const std::string& {
      return stop.stop_timezone.empty() ? agency_zone : stop.stop_timezone;
    };
    from_event = fare_event_day(request.service_date, agency_zone, target(plan.from_stop), request.departure);
    to_event = fare_event_day(request.service_date, agency_zone, target(plan.to_stop), request.arrival);
    if (!from_event || !to_event) return FareCode::ScheduleUnresolved;
  }

  TimeframeMemo memo;
  std::vector<RowPosition> kept;
  for (RowPosition r : plan.candidate_rules) {
    const json::Value& rule = t.fare_leg_rules[r];
    const Verdict from = match_timeframe_group(memo, t, 0, cell(rule, "from_timeframe_group_id"), from_event);
    const Verdict to = match_timeframe_group(memo, t, 1, cell(rule, "to_timeframe_group_id"), to_event);
    // An undecidable side on any candidate refuses the whole quote as invalid data, even when
    // other candidates match.
    if (from == Verdict::Undecidable || to == Verdict::Undecidable) return FareCode::InvalidData;
    if (from == Verdict::Matches && to == Verdict::Matches) kept.push_back(r);
  }

  // With priorities, only the kept rules of the highest priority survive, and ties are all kept:
  // priorities 0, 2, 2 leave two rules. Without priorities, every kept rule counts.
  if (t.has_rule_priority) {
    // An empty result is returned as is and becomes NoRule in quote_fare_leg.
    if (kept.empty()) return json::Array{};
    std::vector<std::uint64_t> priorities;
    priorities.reserve(kept.size());
    for (RowPosition r : kept) {
      const std::optional<std::uint64_t> priority = rule_priority(t.fare_leg_rules[r]);
      if (!priority) return FareCode::InvalidData;
      priorities.push_back(*priority);
    }
    const std::uint64_t highest = *std::max_element(priorities.begin(), priorities.end());
    std::size_t out = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The rules are compacted in place, so the survivors keep their candidate order.
      if (priorities[i] == highest) kept[out++] = kept[i];
    }
    kept.resize(out);
  }

  for (RowPosition r : kept) {
    const json::Value& transfer_only = cell(t.fare_leg_rules[r], "transfer_only");
    // Every kept rule must have transfer_only blank, "0" or "1" (as strings). This is checked
    // before any product, so an odd value wins over a missing product.
    if (!is_blank(transfer_only) && !is_string(transfer_only, "0") && !is_string(transfer_only, "1")) {
      return FareCode::UnsupportedRule;
    }
  }

  // Products in order of first appearance; a rule that prices only transfers names none.
  // A missing or unpriceable product refuses the whole quote, so the first one ends it.
  std::unordered_set<std::string, TextHash, std::equal_to<>> seen;
  std::vector<const ProductOptions*> products;
  for (RowPosition r : kept) {
    const json::Value& rule = t.fare_leg_rules[r];
    if (is_string(cell(rule, "transfer_only"), "1")) continue;
    const json::Value& id = cell(rule, "fare_product_id");
    // Only an absent or null fare_product_id is refused here; a blank but non-null id is looked up
    // by its text.
    if (id.is_null()) return FareCode::InvalidData;
    std::string product = fare_value_text(id);
    const auto found = t.product_options.find(product);
    if (found == t.product_options.end() || found->second.unpriceable) return FareCode::InvalidData;
    // seen stops a product from being added twice, so each product's options appear once, at its
    // first rule.
    if (seen.insert(std::move(product)).second) products.push_back(&found->second);
  }
  json::Array options;
  for (const ProductOptions* product : products) {
    for (const json::Value& option : product->options) options.push_back(option);
  }
  return options;
}

// ---- the quote -------------------------------------------------------------------------

// The published answer without the catalog's source (see with_source).
json::Value published(const NativeFareCatalog& catalog, const FareLegPlan& plan, json::Array options) {
  json::Object result;
  // The fare link appears only when agency_fare_url is a string that normalises. Otherwise
  // agencyUrl is left out and the quote is still published.
  const json::Value& url = cell(catalog.tables.agency[plan.agency_row], "agency_fare_url");
  if (const auto text = url.string_if()) {
    if (std::optional<std::string> link = native_public_fare_url(*text)) result.set("agencyUrl", json::Value(*link));
  }
  result.set("options", json::Value(std::move(options)));
  result.set("standard", json::Value(catalog.tables.fares_v2 ? "GTFS Fares v2" : "GTFS Fares v1"));
  result.set("status", json::Value("published"));
  return json::Value(std::move(result));
}

// The text handed out: a published answer gets the catalog's source, whose key sorts just
// before the answer's last two members, "standard" and "status".
std::string with_source(const NativeFareCatalog& catalog, const CachedFareQuote& quote) {
  // Unavailable quotes, and every quote of a catalog without a source, are handed out unchanged.
  if (!quote.published || !catalog.source) return quote.text;
  const std::string_view tail = catalog.tables.fares_v2 ? R"(,"standard":"GTFS Fares v2","status":"published"})"
                                                        : R"(,"standard":"GTFS Fares v1","status":"published"})";
  // The head is the text minus the tail, which holds only while the published text ends with that
  // tail byte for byte.
  const std::string_view head = std::string_view(quote.text).substr(0, quote.text.size() - tail.size());
  std::string out;
  // The extra 10 bytes are the length of ,"source": .
  out.reserve(quote.text.size() + catalog.source_text.size() + 10);
  out += head;
  out += R"(,"source":)";
  out += catalog.source_text;
  out += tail;
  return out;
}

std::string quote_key(const FareLegPlan& plan, const FareQuoteRequest& request) {
  // The day and time parts are added only when the plan needs time, so a leg whose price is
  // independent of time has one cache entry for every date and time. Departures and arrivals enter
  // as plain decimal text.
  std::string key = composite_key({request.route_id, request.from_stop_id, request.to_stop_id});
  if (plan.needs_time) {
    append_key_part(key, request.service_date);
    append_key_part(key, plain_decimal_text(request.departure));
    append_key_part(key, plain_decimal_text(request.arrival));
    append_key_part(key, request.unresolved ? "true" : "false");
  }
  return key;
}

}  // namespace

json::Value unavailable_fare(FareCode code, std::optional<std::string> reason) {
  json::Object result;
  result.set("code", json::Value(code_name(code)));
  // A given reason replaces the code's default text.
  result.set("reason", reason ? json::Value(std::move(*reason)) : json::Value(default_reason(code)));
  result.set("status", json::Value("unavailable"));
  return json::Value(std::move(result));
}

std::optional<std::uint32_t> parse_fare_time(const json::Value& value, std::uint32_t blank_default) {
  // The callers pass 0 for a blank start_time and 86400 for a blank end_time.
  if (is_blank(value)) return blank_default;
  std::string scratch;
  const std::string_view text = value_text_view(value, scratch);
  // The text must be exactly HH:MM:SS: "9:00:00" is refused, and "08:30:00" gives 8 * 3600 + 30 *
  // 60 = 30600.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  std::uint32_t parts[3];
  for (std::size_t k = 0; k < 3; ++k) {
    const char a = text[k * 3];
    const char b = text[k * 3 + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    parts[k] = std::uint32_t(a - '0') * 10 + std::uint32_t(b - '0');
  }
  const auto [hours, minutes, seconds] = parts;
  // Hours stop at 24, and only 24:00:00 itself, so "25:00:00" and "24:00:01" are refused.
  if (hours > 24 || minutes > 59 || seconds > 59 || (hours == 24 && (minutes != 0 || seconds != 0))) {
    return std::nullopt;
  }
  return hours * 3600 + minutes * 60 + seconds;
}

std::string quote_fare_leg(NativeFareCatalog& catalog, const FareQuoteRequest& request) {
  if (catalog.unavailable_reason) {
    // A catalog-wide reason answers every leg, with the text of its value as the reason.
    return json::write_json(unavailable_fare(FareCode::UnsupportedRule, fare_value_text(*catalog.unavailable_reason)));
  }
  if (!catalog.tables.valid) return json::write_json(unavailable_fare(FareCode::InvalidData));
  const FarePlanOutcome outcome = plan_fare_leg(catalog, request.route_id, request.from_stop_id, request.to_stop_id);
  // Plan failures are not put in the quote cache; the plan cache already holds them.
  if (const FareCode* code = std::get_if<FareCode>(&outcome)) return json::write_json(unavailable_fare(*code));
  const FareLegPlan& plan = *std::get<std::shared_ptr<const FareLegPlan>>(outcome);

  std::string key = quote_key(plan, request);
  // The cache holds quotes without the source, so with_source adds it again each time a quote is
  // handed out.
  if (auto it = catalog.quote_cache.entries.find(key); it != catalog.quote_cache.entries.end()) {
    return with_source(catalog, it->second);
  }

  Evaluation evaluation = catalog.tables.fares_v2 ? evaluate_v2(catalog.tables, plan, request)
                                                  : evaluate_v1(catalog.tables, plan, request.route_id);
  CachedFareQuote quote;
  if (const FareCode* code = std::get_if<FareCode>(&evaluation)) {
    quote.text = json::write_json(unavailable_fare(*code));
  } else if (json::Array& options = std::get<json::Array>(evaluation); options.empty()) {
    quote.text = json::write_json(unavailable_fare(FareCode::NoRule));
  } else {
    quote.text = json::write_json(published(catalog, plan, std::move(options)));
    quote.published = true;
  }
  std::string text = with_source(catalog, quote);
  // The size charged to the cache is that of the stored text, which has no source.
  const std::size_t size = quote.text.size();
  catalog.quote_cache.insert(std::move(key), std::move(quote), size);
  return text;
}

}  // namespace kesu::fares
