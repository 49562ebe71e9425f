// The FareCatalog class and the fare helper functions. Each member reads its arguments,
// runs the fare subsystem's body, which never fails for reasons of data, and returns plain
// values: booleans, JSON text, numbers, strings or null.
#include <optional>
#include <string>
#include <vector>

#include "fares/amount.h"
#include "fares/catalog.h"
#include "fares/event_day.h"
#include "fares/fare_url.h"
#include "fares/leg_plan.h"
#include "fares/quote.h"
#include "napi/bindings.h"
#include "napi/records.h"

namespace kesu::napi {

namespace {

using fares::NativeFareCatalog;

// Record for calls that take no arguments, such as usable and the currency scales.
struct NoArguments {};

// The three strings of a leg, filled in this order from arguments 0, 1 and 2.
struct LegArguments {
  std::string route_id, from_stop_id, to_stop_id;
};

struct AmountArguments {
  std::string amount, currency;
};

// When target_zone is left empty, the body receives the zone for both of its zone arguments.
struct EventDayArguments {
  std::string service_date;
  double seconds = 0;
  std::string zone;
  std::optional<std::string> target_zone;
};

// Ignores the argument vector; it pairs with a declared argc of 0.
Result<NoArguments> read_nothing(napi_env, const std::vector<napi_value>&) { return NoArguments{}; }

// Reads argument 0 as a string. args always holds the declared count, so index 0 exists whenever
// argc is at least 1.
Result<std::string> read_text(napi_env env, const std::vector<napi_value>& args) { return read_string(env, args[0]); }

// Reads the given arguments in order; the first failure stops the reading.
template <class... Outputs>
Result<void> read_arguments(napi_env env, const std::vector<napi_value>& args, Outputs&... outputs) {
  // Each output takes the next argument: the fold below runs left to right, so the first output
  // reads args[0], the second args[1], and so on. Callers must declare an argc at least as large
  // as the number of outputs, because args[index] is not bounds-checked.
  std::size_t index = 0;
  std::optional<CallError> failure;
  const auto read_one = [&](auto& out) {
    if (failure) return;
    // The reader is chosen by the output's type: a std::string field reads text, and the double
    // seconds field reads a number.
    auto value = Reader<std::decay_t<decltype(out)>>::read(env, args[index++]);
    if (!value.ok()) {
      failure = std::move(value).error();
      return;
    }
    out = std::move(value).value();
  };
  (read_one(outputs), ...);
  // Only the first failure is kept. Outputs before it are filled, while the failing one and later
  // ones keep their defaults.
  if (failure) return std::move(*failure);
  return {};
}

// The three outputs match the argc of 3 that fare_catalog_needs_scheduled_time declares.
Result<LegArguments> read_leg(napi_env env, const std::vector<napi_value>& args) {
  LegArguments leg;
  if (auto read = read_arguments(env, args, leg.route_id, leg.from_stop_id, leg.to_stop_id); !read.ok()) {
    return std::move(read).error();
  }
  return leg;
}

// Seven outputs in the order the quote call passes them, matching its declared argc of 7; each
// field's type picks its reader.
Result<fares::FareQuoteRequest> read_quote(napi_env env, const std::vector<napi_value>& args) {
  fares::FareQuoteRequest q;
  if (auto read = read_arguments(env, args, q.route_id, q.from_stop_id, q.to_stop_id, q.service_date, q.departure,
                                 q.arrival, q.unresolved);
      !read.ok()) {
    return std::move(read).error();
  }
  return q;
}

Result<AmountArguments> read_amount(napi_env env, const std::vector<napi_value>& args) {
  AmountArguments a;
  if (auto read = read_arguments(env, args, a.amount, a.currency); !read.ok()) return std::move(read).error();
  return a;
}

Result<EventDayArguments> read_event_day(napi_env env, const std::vector<napi_value>& args) {
  EventDayArguments e;
  if (auto read = read_arguments(env, args, e.service_date, e.seconds, e.zone); !read.ok()) {
    return std::move(read).error();
  }
  // The target zone is optional: undefined and null mean the zone itself.
  napi_valuetype type = napi_undefined;
  // args[3] always exists because the event-day function declares argc 4. A missing argument reads
  // as undefined and so leaves target_zone empty.
  if (napi_status status = napi_typeof(env, args[3], &type); status != napi_ok) {
    return napi_error(status, "Failed to read the type of an argument");
  }
  // Any other type goes to read_string, and a failure there is the whole call's failure.
  if (type != napi_undefined && type != napi_null) {
    auto target = read_string(env, args[3]);
    if (!target.ok()) return std::move(target).error();
    e.target_zone = std::move(target).value();
  }
  return e;
}

// Shared by the optional writers and write_event_day for their empty case.
Result<napi_value> write_null(napi_env env) {
  napi_value null;
  if (napi_status status = napi_get_null(env, &null); status != napi_ok) return napi_error(status, "Failed to create null");
  return null;
}

// Non-const references match the write(env, Output&) signature the roads call.
Result<napi_value> write_bool(napi_env env, bool& value) { return write_value(env, value); }
Result<napi_value> write_text(napi_env env, std::string& text) { return write_value(env, text); }

// An empty optional becomes JavaScript null rather than undefined.
Result<napi_value> write_optional_number(napi_env env, std::optional<double>& value) {
  return value ? write_value(env, *value) : write_null(env);
}

Result<napi_value> write_optional_text(napi_env env, std::optional<std::string>& value) {
  return value ? write_value(env, *value) : write_null(env);
}

// No day gives null; otherwise the result is a plain object with date, weekday and seconds.
Result<napi_value> write_event_day(napi_env env, std::optional<fares::FareEventDayResult>& day) {
  if (!day) return write_null(env);
  return ObjectWriter(env)
      .required("date", day->date)
      .required("weekday", day->weekday)
      .required("seconds", day->seconds)
      .finish();
}

}  // namespace

// Takes one argument, the catalog text, read as a string and passed to open_fare_catalog.
napi_value fare_catalog_constructor(napi_env env, napi_callback_info info) {
  return constructor_road<NativeFareCatalog>(env, info, ClassId::FareCatalog, 1, read_text,
                                             [](std::string& text) -> Result<NativeFareCatalog> {
                                               return fares::open_fare_catalog(text);
                                             });
}

// A shared borrow, so it can overlap other shared reads of the same catalog but not an exclusive
// call.
napi_value fare_catalog_usable(napi_env env, napi_callback_info info) {
  return method_road<NativeFareCatalog>(
      env, info, ClassId::FareCatalog, BorrowMode::Shared, 0, read_nothing,
      [](NativeFareCatalog& catalog, NoArguments&) -> Result<bool> { return fares::fare_catalog_usable(catalog); },
      write_bool);
}

// Takes the catalog exclusively, like quote, so no other call can borrow the same catalog while it
// runs.
napi_value fare_catalog_needs_scheduled_time(napi_env env, napi_callback_info info) {
  return method_road<NativeFareCatalog>(
      env, info, ClassId::FareCatalog, BorrowMode::Exclusive, 3, read_leg,
      [](NativeFareCatalog& catalog, LegArguments& leg) -> Result<bool> {
        return fares::needs_scheduled_time(catalog, leg.route_id, leg.from_stop_id, leg.to_stop_id);
      },
      write_bool);
}

// Returns the quote as JSON text: JavaScript receives a string, not an object.
napi_value fare_catalog_quote(napi_env env, napi_callback_info info) {
  return method_road<NativeFareCatalog>(
      env, info, ClassId::FareCatalog, BorrowMode::Exclusive, 7, read_quote,
      [](NativeFareCatalog& catalog, fares::FareQuoteRequest& request) -> Result<std::string> {
        return fares::quote_fare_leg(catalog, request);
      },
      write_text);
}

// A free function with no receiver and no borrow; the scales come back as an array of strings.
napi_value fare_currency_scales_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 0, read_nothing,
      [](NoArguments&) -> Result<std::vector<std::string>> { return fares::fare_currency_scales(); },
      [](napi_env e, std::vector<std::string>& scales) { return write_value(e, scales); });
}

napi_value native_parse_fare_amount_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 2, read_amount,
      [](AmountArguments& a) -> Result<std::optional<double>> {
        // Both strings are wrapped as JSON string values before the parse, and an empty result
        // becomes null.
        return fares::parse_fare_amount(json::Value(a.amount), json::Value(a.currency));
      },
      write_optional_number);
}

napi_value native_fare_event_day_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 4, read_event_day,
      [](EventDayArguments& e) -> Result<std::optional<fares::FareEventDayResult>> {
        // An absent target zone is replaced by the zone itself before the call.
        return fares::fare_event_day(e.service_date, e.zone, e.target_zone ? *e.target_zone : e.zone, e.seconds);
      },
      write_event_day);
}

// An empty result becomes null.
napi_value native_public_fare_url_function(napi_env env, napi_callback_info info) {
  return function_road(
      env, info, 1, read_text,
      [](std::string& text) -> Result<std::optional<std::string>> { return fares::native_public_fare_url(text); },
      write_optional_text);
}

}  // namespace kesu::napi
