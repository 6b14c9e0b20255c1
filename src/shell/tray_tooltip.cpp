/*
 * Turns save points of the open projects into the tray's tooltip. refresh_tray drives the flow: it
 * reads the stored settings, collects one history page per open project, and hands them to
 * recent_tray_items, which parses the timestamps, filters and sorts. tray_tooltip_text then
 * renders the result, with a backup warning in front when the installed hook counts unseen
 * failures. Timestamps are tried in two forms, and both end in civil_seconds, so they compare as
 * seconds since 1970 UTC. Text that does not parse becomes an empty optional rather than an error,
 * and its save point is left out.
 */
#include "shell/tray_tooltip.hpp"

#include "base/civil_time.hpp"
#include "base/decimal.hpp"
#include "core/desktop_shell.hpp"
#include "core/settings.hpp"
#include "core/settings_file.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/position.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace corvane {
namespace {

// Years this far out would overflow the day count; such a text is no time.
constexpr std::int64_t year_limit = std::int64_t{1} << 40;

std::optional<std::int64_t> signed_field(std::string_view text) { return base::parse_signed_decimal(text); }
// The limit handed to the parser is the largest 32-bit value, so the narrowing cast below loses
// nothing.
std::optional<std::uint32_t> unsigned_field(std::string_view text) {
  auto value = base::parse_decimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// A UTF-8 continuation byte has the form 10xxxxxx, so a position holding one lies inside a
// character. In "é" (C3 A9) position 1 is no boundary, while position 2, the end of the text, is
// one.
bool is_boundary(std::string_view text, std::size_t position) {
  return position >= text.size() || (static_cast<unsigned char>(text[position]) & 0xC0) != 0x80;
}

// The sum is made in unsigned arithmetic, which wraps where signed overflow would be undefined.
// Negative days still come out right: -1 day with 23:59:59 is -86400 + 86399 = -1.
std::int64_t wrapping_seconds(std::int64_t days, std::int64_t hour, std::int64_t minute, std::int64_t second) {
  auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  return static_cast<std::int64_t>(u(days) * 86400 + u(hour) * 3600 + u(minute) * 60 + u(second));
}

std::optional<std::int64_t> civil_seconds(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                          std::int64_t hour, std::int64_t minute, std::int64_t second) {
  // The limit keeps the day count in range, but not the seconds: 2^40 years are about 3.5e19
  // seconds, more than 64 signed bits hold, which is why the sum must be allowed to wrap.
  if (year > year_limit || year < -year_limit) return std::nullopt;
  return wrapping_seconds(base::days_from_civil(year, month, day), hour, minute, second);
}

// Fields are read at fixed byte offsets, so "1970-01-02T00:00:01Z" gives 86400 + 1 = 86401.
std::optional<std::int64_t> parse_iso_form(std::string_view text) {
  // The length test has to come first, since it makes the indexing after it valid.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T') return std::nullopt;
  // These are the start and end of each field. A multi-byte character lying across one of them
  // makes the text no time, instead of being cut in half.
  for (std::size_t cut : {0, 4, 5, 7, 8, 10, 11, 13, 14, 16, 17, 19})
    if (!is_boundary(text, cut)) return std::nullopt;
  auto year = signed_field(text.substr(0, 4));
  auto month = unsigned_field(text.substr(5, 2));
  auto day = unsigned_field(text.substr(8, 2));
  auto hour = signed_field(text.substr(11, 2));
  auto minute = signed_field(text.substr(14, 2));
  auto second = signed_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  return civil_seconds(*year, *month, *day, *hour, *minute, *second);
}

// The length of the Unicode white-space character at the position, or 0.
std::size_t white_space_length(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The length returned for these is in bytes: 2 for the first two and 3 for the others in UTF-8.
  static constexpr std::array<std::string_view, 19> wide{
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto space : wide)
    if (text.substr(i).starts_with(space)) return space.size();
  return 0;
}

// The words are views into the text, so the text must outlive them. Runs of white space and white
// space at either end yield no empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (std::size_t space = white_space_length(text, i)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      i += space;
      start = i;
    } else {
      // Stepping by single bytes cannot find a false space inside a valid character, because each
      // wide space begins with a lead byte, never a continuation byte.
      ++i;
    }
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

// The match is exact, including case: "Mar" stands at index 2 and gives 3, while "mar" gives none.
std::optional<std::uint32_t> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto it = std::ranges::find(months, name);
  if (it == months.end()) return std::nullopt;
  return static_cast<std::uint32_t>(it - months.begin() + 1);
}

// Works on words, not offsets, so the spacing may vary. The first word must be there but is not
// looked at.
std::optional<std::int64_t> parse_mail_form(std::string_view text) {
  auto words = split_words(text);
  if (words.size() < 5) return std::nullopt;
  auto day = unsigned_field(words[1]);
  auto month = month_number(words[2]);
  auto year = signed_field(words[3]);
  auto first = words[4].find(':');
  if (!day || !month || !year || first == std::string_view::npos) return std::nullopt;
  // The time needs exactly two colons: "10:20" and "10:20:30:40" are both refused.
  auto second_colon = words[4].find(':', first + 1);
  if (second_colon == std::string_view::npos || words[4].find(':', second_colon + 1) != std::string_view::npos)
    return std::nullopt;
  auto hour = signed_field(words[4].substr(0, first));
  auto minute = signed_field(words[4].substr(first + 1, second_colon - first - 1));
  auto second = signed_field(words[4].substr(second_colon + 1));
  if (!hour || !minute || !second) return std::nullopt;
  auto result = civil_seconds(*year, *month, *day, *hour, *minute, *second);
  if (!result) return std::nullopt;
  // Local time minus its offset is UTC, so 09:00:00 with nine hours ahead becomes 00:00:00. A
  // sixth word that is no offset leaves the time as it was read.
  if (words.size() > 5)
    if (auto offset = parse_utc_offset(words[5]))
      result = static_cast<std::int64_t>(static_cast<std::uint64_t>(*result) - static_cast<std::uint64_t>(*offset));
  return result;
}

// A clock set before 1970 counts as 0.
std::int64_t now_seconds() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(seconds.count(), 0);
}

}  // namespace

std::string tray_project_name(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // The end of the path acts as a last separator and must be tested before indexing. An empty
    // segment leaves the previous name in place, so "C:\work\site/" gives "site".
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) last = path.substr(start, i - start);
      start = i + 1;
    }
  }
  return std::string(last.empty() ? path : last);
}

std::optional<std::int64_t> parse_savepoint_time(std::string_view timestamp) {
  if (auto iso = parse_iso_form(timestamp)) return iso;
  return parse_mail_form(timestamp);
}

std::vector<TrayHistoryItem> recent_tray_items(const std::vector<ProjectHistory>& projects, std::int64_t cutoff,
                                               std::uint32_t count) {
  std::vector<TrayHistoryItem> items;
  for (const auto& project : projects) {
    std::string name = tray_project_name(project.path);
    for (const auto& savepoint : project.savepoints) {
      auto time = parse_savepoint_time(savepoint.timestamp);
      if (time && *time >= cutoff) items.push_back({name, *time, savepoint.message});
    }
  }
  // Sorting must come before the cut below, which then drops the oldest items.
  std::ranges::stable_sort(items, std::greater<>{}, &TrayHistoryItem::time);
  if (items.size() > count) items.resize(count);
  return items;
}

std::string tray_tooltip_text(const std::vector<TrayHistoryItem>& items, std::size_t unseen_backup_failures) {
  std::string text;
  if (unseen_backup_failures > 0)
    text = fmt::format("⚠ バックアップに失敗しました（{} 件）\n設定 > バックアップ履歴で確認できます\n\n",
                       unseen_backup_failures);
  // The warning, if any, is kept even when there is nothing recent to list.
  if (items.empty()) return text + "Corvane\n（最近の保存ポイントはありません）";
  text += "Corvane - 最近の保存ポイント";
  for (const auto& item : items) text += fmt::format("\n[{}] {}", item.project_name, item.message);
  return text;
}

// One object for the whole process, built on the first call. Assigning through the reference is
// how the hook is installed for refresh_tray.
TrayHooks& tray_hooks() {
  static TrayHooks hooks;
  return hooks;
}

void refresh_tray(App& app) {
  auto shell = desktop_shell(app);
  auto settings = app.state<Settings>();
  if (!shell || !settings || !shell->has_tray()) return;
  auto stored = load_app_settings(settings->path());
  std::int64_t cutoff = now_seconds() - static_cast<std::int64_t>(stored.tray_history_minutes) * 60;

  std::vector<ProjectHistory> projects;
  // Without a client the list stays empty, and the tooltip is still set, to its text for no recent
  // save points.
  if (auto client = app.state<ZarnClient>()) {
    for (auto& path : list_open_project_paths(settings->path())) {
      // A project the engine client has not opened yet simply adds nothing.
      auto page = read_history_page(*client, path, std::nullopt, 100);
      if (page) projects.push_back({std::move(path), std::move(*page)});
    }
  }
  auto items = recent_tray_items(projects, cutoff, stored.tray_history_count);
  std::size_t unseen = 0;
  // An empty std::function throws when called, so it is tested first.
  if (auto& count = tray_hooks().count_unseen_backup_failures) unseen = count(app.paths().data_dir);
  shell->set_tray_tooltip(tray_tooltip_text(items, unseen));
}

ErrorOr<void> build_main_tray(App& app) {
  auto shell = desktop_shell(app);
  if (!shell) return fail(codes::tray_unavailable, "this process has no desktop shell");
  if (shell->has_tray()) return {};
  TRY(shell->build_tray());
  // Must follow the build, because refresh_tray returns early while there is no tray.
  refresh_tray(app);
  return {};
}

void remove_main_tray(App& app) {
  if (auto shell = desktop_shell(app)) shell->remove_tray();
}

}  // namespace corvane
