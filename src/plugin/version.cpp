/*
 * Parses semantic version texts, orders the results and writes them back as text. parse_version
 * cuts off the build part, then the pre-release part, and reads exactly three numbers from what is
 * left. The ordering goes through the numbers, the pre-release and finally the build identifiers,
 * so versions that differ only in build are still ranked, which SemVer precedence does not do.
 */
#include "plugin/version.hpp"

#include <algorithm>
#include <charconv>

namespace corvane::plugin {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char character) {
  return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') || character == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "0" passes, "01" and the empty text do not.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits, such as 18446744073709551616, sets an error code and is refused
  // rather than wrapped.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release
// identifiers may not have leading zeros, build identifiers may.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_strict) {
  std::vector<std::string> out;
  for (;;) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // An empty part comes from an empty text, a leading or trailing dot, or two dots in a row, as
    // in "a..b".
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) return std::nullopt;
    // With the strict flag "rc.01" is refused, but "rc.0a" passes because the part is not all
    // digits.
    if (numeric_strict && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_numeric = is_digits(a);
  bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Numeric identifiers compare by value; build parts may carry leading
    // zeros, which then decide only between equal values.
    auto strip = [](const std::string& s) { return std::string_view(s).substr(std::min(s.find_first_not_of('0'), s.size())); };
    auto a_digits = strip(a), b_digits = strip(b);
    // Without leading zeros, more digits means a larger value: "10" beats "9" by two digits to
    // one. Nothing is converted to an integer, so length cannot overflow. A part of zeros only
    // strips to an empty view and ranks lowest.
    if (a_digits.size() != b_digits.size()) return a_digits.size() <=> b_digits.size();
    if (auto order = a_digits.compare(b_digits); order != 0) return order <=> 0;
    // Equal values fall back to the text, which puts "007" before "7".
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  // When the shared identifiers are equal the shorter list ranks lower: "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Testing `out` instead of an index works because parsed identifiers are never empty.
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto order = major <=> other.major; order != 0) return order;
  if (auto order = minor <=> other.minor; order != 0) return order;
  if (auto order = patch <=> other.patch; order != 0) return order;
  // A release ranks above every pre-release of the same numbers.
  if (pre_release.empty() != other.pre_release.empty())
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto order = compare_identifiers(pre_release, other.pre_release); order != 0) return order;
  return compare_identifiers(build, other.build);
}

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // The plus sign is looked for first because build identifiers may contain hyphens: in
  // "1.0.0+a-b" the hyphen belongs to the build, not to a pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return version;
}

// For a parsed version this gives back the text it was read from, since numbers with leading zeros
// were refused and identifiers are kept as written.
std::string canonical_text(const Version& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  if (!version.pre_release.empty()) out += "-" + join(version.pre_release);
  if (!version.build.empty()) out += "+" + join(version.build);
  return out;
}

}  // namespace corvane::plugin
