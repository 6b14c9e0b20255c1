/*
 * Pins the conversions between calendar dates, RFC 3339 text and milliseconds since 1970 to fixed
 * values, odd inputs included. The reader and the writer do not cover the same range: the reader
 * answers nothing for a moment before 1970, while the writer also takes negative values. The round
 * trip at the end therefore starts at day 0.
 */
#include "base/civil_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {
namespace {

TEST(CivilTime, DaysFromCivilTakesEveryMonthAndDayThroughTheFormula) {
  struct Case {
    std::int64_t year;
    std::uint32_t month, day;
    std::int64_t days;
  };
  // Days count on from the first of the month without a limit: month 99 lands on March, 19783, and
  // day 99 adds 98, giving 19881. Day 0 is the day before the first, so February 0 is January 31,
  // 19753. Month 4294967295 is 3 plus 357913941 times 12, March again; a sum wrapped at 32 bits
  // would be four months off.
  const std::vector<Case> cases = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {2000, 3, 1, 11017},
      {2024, 5, 21, 19864},
      {2024, 2, 29, 19782},
      {1600, 1, 1, -135140},
      {-1, 3, 1, -719834},
      {-400, 2, 29, -865566},
      // Out-of-range months run on from March of the year before January:
      // 0 is the December before, 13 and 14 the next year's January and
      // February, and 15 is this year's March again.
      {2024, 0, 1, 19692},
      {2024, 13, 1, 20089},
      {2024, 14, 29, 20148},
      {2024, 15, 1, 19783},
      {2024, 99, 99, 19881},
      {2024, 4294967295u, 1, 19783},
      {2024, 2, 0, 19753},
      {2024, 1, 4294967295u, 4294987017},
      // Far beyond any calendar library's years.
      {100'000'000, 1, 1, 36523530472},
      {std::int64_t{1} << 40, 1, 1, 401588374988448},
      {-(std::int64_t{1} << 40), 1, 1, -401588376427504},
  };
  for (const auto& c : cases)
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
}

TEST(CivilTime, Rfc3339TextsReadAsBeforeWithTheirQuirks) {
  // The offset is subtracted to reach UTC, so -00:30 gives a moment 1,800,000 ms later than the
  // same clock time with Z. The 1970 limit applies after that: 23:00 at -01:00 on the last day of
  // 1969 is 0 and accepted, while 23:59:59Z is refused. Second 60 runs on into the next minute, as
  // day 30 of February runs on into March, but 61 is refused. Year 100000000 gives about 3.16e18
  // ms, which still fits a signed 64-bit integer.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2024-01-02T03:04:05Z", 1704164645000},
      {"2024-01-02T12:04:05+09:00", 1704164645000},
      {"2024-01-02T03:04:05-00:30", 1704166445000},
      {"2024-01-02T03:04:05-00:00", 1704164645000},
      {"2024-01-02T03:04:05+23:59", 1704078305000},
      {"2024-01-02T03:04:05+24:00", std::nullopt},
      {"2024-01-02T03:04:05+00:60", std::nullopt},
      {"2024-01-02T03:04:05+0900", std::nullopt},
      {"2024-01-02T03:04:05+9:00", std::nullopt},
      {"2024-01-02T03:04:05+-1:00", std::nullopt},
      {"2024-01-02T03:04:05+0\xC3\xA9:00", std::nullopt},
      {"2024-01-02T03:04:05z", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},
      // Fractions: any length, cut after the third digit, unread past it.
      {"2024-01-02T03:04:05.5Z", 1704164645500},
      {"2024-01-02T03:04:05.12Z", 1704164645120},
      {"2024-01-02T03:04:05.123456Z", 1704164645123},
      {"2024-01-02T03:04:05.123xZ", 1704164645123},
      {"2024-01-02T03:04:05.Z", 1704164645000},
      {"2024-01-02T03:04:05.1\xC3\xA9Z", std::nullopt},
      {"2024-01-02T03:04:05.-1Z", std::nullopt},
      {"2024-01-02T03:04:05.250+01:00", 1704161045250},
      // Days are not checked against the month; leap days fall where they fall.
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", 1677628800000},
      {"2100-02-29T00:00:00Z", 4107542400000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2024-02-30T00:00:00Z", 1709251200000},
      {"2024-03-01T00:00:00Z", 1709251200000},
      {"2024-04-31T00:00:00Z", 1714521600000},
      {"2024-01-01T23:59:60Z", 1704153600000},
      // Out-of-range fields and signs.
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-32T00:00:00Z", std::nullopt},
      {"2024-01-02T03:-1:05Z", std::nullopt},
      {"2024-01-02T-3:04:05Z", std::nullopt},
      {"2024-01-02T03:04:-5Z", std::nullopt},
      {"2025-12-16T01:-199999999999439:22Z", std::nullopt},
      {"+2024-+01-02T03:04:05Z", 1704164645000},
      // Year bounds.
      {"99999-12-31T23:59:59Z", 3093527980799000},
      {"100000000-01-01T00:00:00Z", 3155633032780800000},
      {"100000001-01-01T00:00:00Z", std::nullopt},
      {"-100000001-01-01T00:00:00Z", std::nullopt},
      {"-0001-01-01T00:00:00Z", std::nullopt},
      // Extra fields after the third are not read.
      {"2024-01-02-09T03:04:05Z", 1704164645000},
      {"2024-01-02T03:04:05:09Z", 1704164645000},
      {"2024-01-02T03:04Z", std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"Z", std::nullopt},
      {"T+00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339_ms(text), expected) << text;
}

TEST(CivilTime, Rfc3339WriterPadsEveryFieldAndReadsBack) {
  // -1 has to round down into the last day of 1969, where a division truncating toward zero would
  // stay on January 1. The year is padded to four characters with the sign counted, hence -001,
  // and grows to five digits after 9999.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1704164645123, "2024-01-02T03:04:05.123Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-001-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_rfc3339_ms(ms), text) << ms;
  // Days all through four centuries, at a moment that moves through the day.
  for (std::int64_t day = 0; day < 146097; day += 13) {
    // 146,097 days are one full 400-year cycle of the Gregorian calendar, so leap and common
    // century years are both passed. The second term moves the time of day and the remainder keeps
    // it within that day: day 13 gives 102,959,909 mod 86,400,000 = 16,559,909 ms, or
    // 04:35:59.909.
    std::int64_t ms = day * 86'400'000 + (day * 7'919'993) % 86'400'000;
    ASSERT_EQ(parse_rfc3339_ms(format_rfc3339_ms(ms)), ms) << format_rfc3339_ms(ms);
  }
}

}  // namespace
}  // namespace corvane::base
