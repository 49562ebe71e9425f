// The currency table and the exact reading of published amounts.
#include "fares/amount.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "fares/cells.h"

namespace kesu::fares {

namespace {

// Keep the rows in ascending byte order of their codes, because currency_scale finds a code by
// binary search and a row out of order hides the codes after it. The declared size must equal the
// number of rows, and each scale must be at most 3, since the scale indexes kPowersOfTen.
constexpr std::array<CurrencyScale, 162> kCurrencies = {{
    {"AED", 2}, {"AFN", 0}, {"ALL", 0}, {"AMD", 2}, {"ANG", 2}, {"AOA", 2}, {"ARS", 2}, {"AUD", 2}, {"AWG", 2},
    {"AZN", 2}, {"BAM", 2}, {"BBD", 2}, {"BDT", 2}, {"BGN", 2}, {"BHD", 3}, {"BIF", 0}, {"BMD", 2}, {"BND", 2},
    {"BOB", 2}, {"BRL", 2}, {"BSD", 2}, {"BTN", 2}, {"BWP", 2}, {"BYN", 2}, {"BZD", 2}, {"CAD", 2}, {"CDF", 2},
    {"CHF", 2}, {"CLP", 0}, {"CNY", 2}, {"COP", 0}, {"CRC", 2}, {"CUC", 2}, {"CUP", 2}, {"CVE", 2}, {"CZK", 2},
    {"DJF", 0}, {"DKK", 2}, {"DOP", 2}, {"DZD", 2}, {"EGP", 2}, {"ERN", 2}, {"ETB", 2}, {"EUR", 2}, {"FJD", 2},
    {"FKP", 2}, {"GBP", 2}, {"GEL", 2}, {"GHS", 2}, {"GIP", 2}, {"GMD", 2}, {"GNF", 0}, {"GTQ", 2}, {"GYD", 2},
    {"HKD", 2}, {"HNL", 2}, {"HRK", 2}, {"HTG", 2}, {"HUF", 0}, {"IDR", 0}, {"ILS", 2}, {"INR", 2}, {"IQD", 0},
    {"IRR", 0}, {"ISK", 0}, {"JMD", 2}, {"JOD", 3}, {"JPY", 0}, {"KES", 2}, {"KGS", 2}, {"KHR", 2}, {"KMF", 0},
    {"KPW", 0}, {"KRW", 0}, {"KWD", 3}, {"KYD", 2}, {"KZT", 2}, {"LAK", 0}, {"LBP", 0}, {"LKR", 2}, {"LRD", 2},
    {"LSL", 2}, {"LYD", 3}, {"MAD", 2}, {"MDL", 2}, {"MGA", 0}, {"MKD", 2}, {"MMK", 0}, {"MNT", 2}, {"MOP", 2},
    {"MRU", 2}, {"MUR", 2}, {"MVR", 2}, {"MWK", 2}, {"MXN", 2}, {"MYR", 2}, {"MZN", 2}, {"NAD", 2}, {"NGN", 2},
    {"NIO", 2}, {"NOK", 2}, {"NPR", 2}, {"NZD", 2}, {"OMR", 3}, {"PAB", 2}, {"PEN", 2}, {"PGK", 2}, {"PHP", 2},
    {"PKR", 0}, {"PLN", 2}, {"PYG", 0}, {"QAR", 2}, {"RON", 2}, {"RSD", 2}, {"RUB", 2}, {"RWF", 0}, {"SAR", 2},
    {"SBD", 2}, {"SCR", 2}, {"SDG", 2}, {"SEK", 2}, {"SGD", 2}, {"SHP", 2}, {"SLE", 2}, {"SLL", 0}, {"SOS", 0},
    {"SRD", 2}, {"SSP", 2}, {"STN", 2}, {"SVC", 2}, {"SYP", 0}, {"SZL", 2}, {"THB", 2}, {"TJS", 2}, {"TMT", 2},
    {"TND", 3}, {"TOP", 2}, {"TRY", 2}, {"TTD", 2}, {"TWD", 2}, {"TZS", 2}, {"UAH", 2}, {"UGX", 0}, {"USD", 2},
    {"UYU", 2}, {"UZS", 2}, {"VES", 2}, {"VND", 0}, {"VUV", 0}, {"WST", 2}, {"XAF", 0}, {"XCD", 2}, {"XCG", 2},
    {"XDR", 2}, {"XOF", 0}, {"XPF", 0}, {"XSU", 2}, {"YER", 0}, {"ZAR", 2}, {"ZMW", 2}, {"ZWG", 2}, {"ZWL", 2},
}};

// Longer texts are refused before any digit is read, so the minor-unit string built later holds at
// most 32 + 3 = 35 digits.
constexpr std::size_t kMaxAmountBytes = 32;
// The largest whole amount that never needs the round trip: floor((2^53 - 1) / 10^4).
constexpr double kFastWholeLimit = 900719925474.0;
// 2^53 - 1, the largest integer below which every integer is an exact double; larger minor-unit
// totals are refused.
constexpr double kMaxExactInteger = 9007199254740991.0;
// Indexed by the currency scale, so only scales 0 to 3 are valid.
constexpr double kPowersOfTen[] = {1.0, 10.0, 100.0, 1000.0};

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty text counts as all zeros, so an amount with no fraction part can take the fast path in
// parse_fare_amount.
bool all_zeros(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

// A run of ASCII digits as the nearest double (exact up to 2^53, and never overflowing: the
// texts here are at most 35 digits long).
double read_digits(std::string_view digits) {
  double value = 0.0;
  // The result code is not checked; callers pass digit runs that have already passed all_digits.
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

}  // namespace

std::span<const CurrencyScale> currency_scale_table() { return kCurrencies; }

std::optional<unsigned> currency_scale(std::string_view code) {
  // The comparison is by bytes, the same order the table is sorted in, so "EUR" is found but "eur"
  // is not.
  auto it = std::lower_bound(kCurrencies.begin(), kCurrencies.end(), code,
                             [](const CurrencyScale& row, std::string_view key) { return row.code < key; });
  if (it == kCurrencies.end() || it->code != code) return std::nullopt;
  return it->scale;
}

std::vector<std::string> fare_currency_scales() {
  std::vector<std::string> out;
  out.reserve(kCurrencies.size());
  for (const CurrencyScale& row : kCurrencies) {
    std::string text(row.code);
    text += ':';
    // One character is enough because a scale is a single digit, so {"BHD", 3} becomes "BHD:3".
    text += static_cast<char>('0' + row.scale);
    out.push_back(std::move(text));
  }
  return out;
}

std::string plain_decimal_text(double value) {
  // Long enough for the widest fixed-notation double (the smallest subnormal).
  char buffer[400];
  // Fixed format with no precision gives the shortest text that reads back as the same double,
  // e.g. 12.5 becomes "12.5" and 12.0 becomes "12".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return {};
  return std::string(buffer, end);
}

std::optional<double> parse_fare_amount(const json::Value& amount, const json::Value& currency) {
  const auto code = currency.string_if();
  if (!code) return std::nullopt;
  const std::optional<unsigned> scale = currency_scale(*code);
  if (!scale) return std::nullopt;
  const std::size_t s = *scale;

  std::string scratch;
  // A JSON number is read through its JSON text, so 12.5 and "12.5" take the same path. A null
  // amount gives empty text and is refused below.
  const std::string_view text = value_text_view(amount, scratch);
  if (text.size() > kMaxAmountBytes) return std::nullopt;
  const std::size_t dot = text.find('.');
  const std::string_view integer = text.substr(0, dot);
  const bool has_fraction = dot != std::string_view::npos;
  const std::string_view fraction = has_fraction ? text.substr(dot + 1) : std::string_view();
  // Signs, exponents, a leading dot and a trailing dot are all refused: "-1", "1e3", ".5" and "5."
  // fail here.
  if (integer.empty() || !all_digits(integer)) return std::nullopt;
  if (has_fraction && (fraction.empty() || !all_digits(fraction))) return std::nullopt;

  const double whole = read_digits(integer);
  // "12" or "12.000" in EUR returns 12 here without the round trip below.
  if (whole <= kFastWholeLimit && all_zeros(fraction)) return whole;

  // More fraction digits than the currency has are accepted only as trailing zeros.
  if (fraction.size() > s && !all_zeros(fraction.substr(s))) return std::nullopt;
  // The integer digits, the first s fraction digits and zero padding form the amount in minor
  // units: "12.5" EUR gives "12" + "5" + "0" = "1250".
  std::string minor(integer);
  const std::size_t kept = std::min(s, fraction.size());
  minor += fraction.substr(0, kept);
  minor.append(s - kept, '0');
  const double units = read_digits(minor);
  // Above 2^53 - 1 the digits may have been rounded while they were read, so exactness can no
  // longer be checked.
  if (units > kMaxExactInteger || units != std::floor(units)) return std::nullopt;

  // 1250 / 100 gives 12.5.
  const double result = units / kPowersOfTen[s];
  // The double must write back to the same minor units, or the amount is not representable.
  const std::string back = plain_decimal_text(result);
  const std::size_t back_dot = back.find('.');
  std::string back_units = back.substr(0, back_dot);
  std::size_t back_fraction = 0;
  if (back_dot != std::string::npos) {
    back_units += back.substr(back_dot + 1);
    back_fraction = back.size() - back_dot - 1;
  }
  if (back_fraction < s) back_units.append(s - back_fraction, '0');
  if (read_digits(back_units) != units) return std::nullopt;
  return result;
}

json::Value fare_amount_value(double amount) {
  if (std::isfinite(amount) && amount == std::trunc(amount) && std::fabs(amount) <= kMaxExactInteger) {
    return json::Value(static_cast<std::int64_t>(amount));
  }
  return json::Value(amount);
}

}  // namespace kesu::fares
