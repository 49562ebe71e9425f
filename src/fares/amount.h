// Fare amounts: the ISO 4217 currencies this system prices in, with the digits of their minor
// unit, and the one rule by which a published amount becomes a number.
//
// An amount is read as decimal text in major units and accepted only when it is exact in the
// currency's minor units and its binary64 value writes back to the same minor units, so a
// price is never silently rounded: 2.505 EUR and 90071992547409.91 USD are refused.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace kesu::fares {

struct CurrencyScale {
  std::string_view code;
  unsigned scale;  // digits of the minor unit: 0, 2 or 3
};

// The 162 known currencies in ascending byte order of their codes.
std::span<const CurrencyScale> currency_scale_table();

// The scale of a code, matched byte for byte (so "eur" and " EUR" are unknown).
std::optional<unsigned> currency_scale(std::string_view code);

// "CODE:scale" for every row of the table, in order.
std::vector<std::string> fare_currency_scales();

// The amount in major units, or none when the currency is not a known code given as a string
// or the amount's text is not an exact decimal in that currency.
std::optional<double> parse_fare_amount(const json::Value& amount, const json::Value& currency);

// The amount as a JSON number: an integer when it is whole and at most 2^53 - 1 in magnitude,
// else a float.
json::Value fare_amount_value(double amount);

// The shortest decimal text that reads back as the same double, written positionally (never
// an exponent; no fraction part when the value is whole).
std::string plain_decimal_text(double value);

}  // namespace kesu::fares
