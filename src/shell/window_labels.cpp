/*
 * Builds the descriptions of the application's windows: a label, a title, sizes and a script that
 * sets one global for the page to read. The label functions derive a label from a path or plugin
 * name, or check one that was supplied, and the spec functions combine it with JSON made from the
 * same inputs. The specs keep no state. The one shared value is a settings tab waiting behind a
 * mutex, which is put there by keep_settings_tab and removed by the first take.
 */
#include "shell/window_labels.hpp"

#include "core/app_paths.hpp"
#include "core/page_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace corvane {
namespace {

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the UTF-8 sequence a lead byte starts; a stray byte counts as one
// character so that no input is ever dropped.
std::size_t utf8_sequence_length(unsigned char lead) {
  // The ranges are tested from the top down, so each line relies on the ones before it. Bytes that
  // cannot lead a sequence, such as 0x80, 0xC1 or 0xF5, end up with length 1.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Compact JSON with members in ascending key order (nlohmann's plain object
// keeps its keys sorted).
std::string global_script(std::string_view name, const nlohmann::json& value) {
  return fmt::format("window.{} = {};", name, page_json_text(value));
}

WindowSpec sized(std::string label, std::string title, int width, int height, int min_width, int min_height,
                 std::string script) {
  return WindowSpec{std::move(label), std::move(title), width, height, min_width, min_height, std::move(script)};
}

}  // namespace

// The loop variable is unsigned so that bytes from 0x80 up are mixed in as 128 to 255, without
// sign extension. The product wraps at 64 bits. An empty path leaves the start value, giving
// "folder-settings-cbf29ce484222325". Spellings count: "/a" and "/a/" are different inputs.
std::string folder_settings_label(std::string_view project_path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : project_path) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("folder-settings-{:016x}", hash);
}

// "a-é1" becomes "a__1" after the prefix: "é" is two bytes but one character, so it adds a single
// "_".
std::string app_data_label(std::string_view plugin_name) {
  std::string label = "cloud-app-data-";
  for (std::size_t i = 0; i < plugin_name.size();) {
    auto lead = static_cast<unsigned char>(plugin_name[i]);
    if (is_ascii_alnum(lead)) {
      label += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = utf8_sequence_length(lead);
    std::size_t taken = 1;
    // Stops early at the end of the name or at a byte that is no continuation, so a cut-off
    // sequence swallows nothing after it: E3 81 followed by "a" gives "_a".
    while (taken < length && i + taken < plugin_name.size() &&
           is_continuation(static_cast<unsigned char>(plugin_name[i + taken])))
      ++taken;
    label += '_';
    i += taken;
  }
  return label;
}

ErrorOr<std::string> checked_savepoint_label(std::string_view label, std::string_view kind, std::string_view hash) {
  if (kind != "changes" && kind != "filelist")
    return fail(codes::invalid_window_label, fmt::format("unknown save point window kind: {}", kind));
  // The size is tested before the characters, and the empty hash needs its own test because all_of
  // is true for an empty range.
  if (hash.empty() || hash.size() > 128 || !std::ranges::all_of(hash, [](char c) { return is_ascii_alnum(c); }))
    return fail(codes::invalid_window_label, "the save point hash must be 1 to 128 ASCII letters and digits");
  // Kind and hash are known to be good by now, so equality with the label rebuilt from them
  // settles every byte of the label.
  if (label != fmt::format("{}-{}", kind, hash))
    return fail(codes::invalid_window_label, fmt::format("the label must be {}-{}", kind, hash));
  return std::string(label);
}

std::optional<std::string> accepted_settings_tab(const std::optional<std::string>& tab) {
  static constexpr std::array<std::string_view, 4> tabs{"app", "cloud", "plugins", "history"};
  if (tab && std::ranges::find(tabs, *tab) != tabs.end()) return tab;
  return std::nullopt;
}

namespace {

// The mutex guards the tab; the functions below hold it for each access.
struct WaitingTab {
  std::mutex mutex;
  std::optional<std::string> tab;
};

WaitingTab& waiting_tab() {
  static WaitingTab waiting;
  return waiting;
}

}  // namespace

// A tab that is still waiting is replaced, so only the latest request is kept.
void keep_settings_tab(std::string tab) {
  std::lock_guard lock(waiting_tab().mutex);
  waiting_tab().tab = std::move(tab);
}

std::optional<std::string> take_settings_tab() {
  std::lock_guard lock(waiting_tab().mutex);
  // Reading and emptying happen under one lock, so two callers cannot both get the same tab.
  return std::exchange(waiting_tab().tab, std::nullopt);
}

void drop_settings_tab() { take_settings_tab(); }

WindowSpec main_window_spec() {
  return sized(std::string(main_window_label), std::string(product_name), 1080, 720, 860, 560, "");
}

// The label is used as given, so one that came from a page must have passed
// checked_savepoint_label first.
WindowSpec savepoint_window_spec(std::string label, std::string_view hash, std::string_view kind,
                                 std::string_view project_path) {
  nlohmann::json global{{"hash", hash}, {"kind", kind}, {"projectPath", project_path}};
  return sized(std::move(label), std::string(product_name), 900, 700, 480, 360,
               global_script("__CORVANE_SAVEPOINT__", global));
}

WindowSpec settings_window_spec(std::string title, const std::optional<std::string>& tab) {
  // A missing tab is written as an explicit null, so the global has its "tab" member either way.
  nlohmann::json global{{"tab", tab ? nlohmann::json(*tab) : nlohmann::json(nullptr)}};
  return sized(std::string(settings_window_label), std::move(title), 780, 760, 520, 420,
               global_script("__CORVANE_SETTINGS__", global));
}

WindowSpec folder_settings_window_spec(std::string title, std::string_view project_path) {
  nlohmann::json global{{"projectPath", project_path}};
  return sized(folder_settings_label(project_path), std::move(title), 560, 520, 420, 360,
               global_script("__CORVANE_FOLDER_SETTINGS__", global));
}

WindowSpec app_data_window_spec(std::string title, std::string_view plugin_name) {
  return sized(app_data_label(plugin_name), std::move(title), 780, 660, 520, 400,
               global_script("__CORVANE_APP_DATA_PLUGIN__", nlohmann::json(plugin_name)));
}

WindowSpec backup_progress_window_spec(std::string title) {
  return sized(std::string(backup_progress_window_label), std::move(title), 680, 720, 480, 420,
               "window.__CORVANE_BACKUP_PROGRESS__ = true;");
}

}  // namespace corvane
