#pragma once
// Civil dates of the proleptic Gregorian calendar counted as days from
// 1970-01-01, and the RFC 3339 times that store times and records use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

// Neither month nor day is checked: months past December carry on from
// March of the year before January (13 is the next January, 15 this
// March), and days past the month's end run into the next.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

// Milliseconds since 1970 of an RFC 3339 time, or none (also for times
// before 1970). Days are not checked against the month, a leap second is the
// next minute's first, and digits of the fraction past the third are cut.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string format_rfc3339_ms(std::int64_t ms);

}  // namespace corvane::base
