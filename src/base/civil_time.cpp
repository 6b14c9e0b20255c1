#include "base/civil_time.hpp"

#include "base/decimal.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

namespace corvane::base {
namespace {

namespace chrono = std::chrono;

// The calendar repeats every 400 years; chrono's years end at ±32767, so
// whole eras are counted apart and chrono sees the years of one era only.
constexpr std::int64_t era_years = 400;
constexpr std::int64_t era_days = 146097;
constexpr std::int64_t ms_per_day = 86'400'000;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  return value / divisor - (value % divisor < 0 ? 1 : 0);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Minutes to add to a local time for UTC, from the last six characters
// "+hh:mm" or "-hh:mm"; none when they are anything else.
std::optional<std::int64_t> offset_to_utc_minutes(std::string_view text) {
  char sign = text[text.size() - 6];
  if (sign != '+' && sign != '-') return std::nullopt;
  std::string_view zone = text.substr(text.size() - 5);
  auto colon = zone.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hours = parse_signed_decimal(zone.substr(0, colon));
  auto minutes = parse_signed_decimal(zone.substr(colon + 1));
  if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
  std::int64_t offset = *hours * 60 + *minutes;
  return sign == '+' ? -offset : offset;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // Counted from March, as the formula the tray's texts were read with:
  // month 0 is the December before, 13 and 14 the next January and
  // February, 15 onwards cycle through March to December of `year`.
  std::uint64_t from_march = (std::uint64_t{month} + 9) % 12;
  std::int64_t civil_year = year - (month <= 2 ? 1 : 0) + (from_march >= 10 ? 1 : 0);
  auto civil_month = static_cast<unsigned>(from_march >= 10 ? from_march - 9 : from_march + 3);
  std::int64_t era = floor_div(civil_year, era_years);
  chrono::year_month_day first{chrono::year{static_cast<int>(civil_year - era * era_years)},
                               chrono::month{civil_month}, chrono::day{1}};
  return era * era_days + chrono::sys_days{first}.time_since_epoch().count() + std::int64_t{day} - 1;
}

CivilDate civil_from_days(std::int64_t days) {
  std::int64_t era = floor_div(days, era_days);
  chrono::year_month_day date{chrono::sys_days{chrono::days{days - era * era_days}}};
  return {static_cast<int>(date.year()) + era * era_years, static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day())};
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  std::int64_t offset_minutes = 0;
  if (text.ends_with('Z')) {
    text.remove_suffix(1);
  } else {
    auto t = text.find('T');
    if (t == std::string_view::npos || text.size() < 6 || t >= text.size() - 6) return std::nullopt;
    auto offset = offset_to_utc_minutes(text);
    if (!offset) return std::nullopt;
    offset_minutes = *offset;
    text.remove_suffix(6);
  }
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(text.substr(0, t), '-');
  std::string_view time = text.substr(t + 1);
  std::string_view fraction;
  if (auto point = time.find('.'); point != std::string_view::npos) {
    fraction = time.substr(point + 1);
    time = time.substr(0, point);
  }
  auto clock = split(time, ':');
  if (date.size() < 3 || clock.size() < 3) return std::nullopt;
  std::int64_t field[6];
  for (int i = 0; i < 3; ++i) {
    auto date_part = parse_signed_decimal(date[static_cast<std::size_t>(i)]);
    auto clock_part = parse_signed_decimal(clock[static_cast<std::size_t>(i)]);
    if (!date_part || !clock_part) return std::nullopt;
    field[i] = *date_part;
    field[i + 3] = *clock_part;
  }
  auto [year, month, day, hour, minute, second] = field;
  // A field holding a sign is no time: another device's "-1999…" minutes would also overflow the sum.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  std::int64_t millis = 0;
  if (!fraction.empty()) {
    std::string digits(fraction.substr(0, 3));
    digits.append(3 - digits.size(), '0');
    auto value = parse_decimal(digits);
    if (!value) return std::nullopt;
    millis = static_cast<std::int64_t>(*value);
  }
  if (year > 100'000'000 || year < -100'000'000) return std::nullopt;  // far outside any store's clock
  std::int64_t days =
      days_from_civil(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
  std::int64_t seconds = ((days * 24 + hour) * 60 + minute + offset_minutes) * 60 + second;
  std::int64_t result = seconds * 1000 + millis;
  if (result < 0) return std::nullopt;
  return result;
}

std::string format_rfc3339_ms(std::int64_t ms) {
  std::int64_t days = floor_div(ms, ms_per_day);
  auto rest = static_cast<long long>(ms - days * ms_per_day);
  CivilDate date = civil_from_days(days);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                             static_cast<long long>(date.year), date.month, date.day, rest / 3'600'000,
                             rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace corvane::base
