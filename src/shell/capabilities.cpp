/*
 * Decides from a window's label which calls it may make, and separately which URLs are in the
 * opener's scope. A call is looked up in the table rows whose label pattern fits the window: it
 * passes if it is in the common set or among that row's own extras. Labels, common calls and URLs
 * all go through the same glob matcher. What no row or pattern names is refused.
 */
#include "shell/capabilities.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>

namespace corvane {
namespace {

// Calls every window group may make. The modules whose every command is
// granted are written as one glob.
constexpr std::string_view common_calls[] = {
    "plugin:app|version", "plugin:app|name", "plugin:app|shell_version", "plugin:app|identifier",
    "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|new", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|rgba", "plugin:image|size",
    "plugin:log|log",
    "plugin:menu|*",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|*",
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
    "plugin:window|internal_toggle_maximize",
};

// None of these is in the common set, so a window has one only where its row in the table lists
// it.
constexpr std::string_view dialog_message = "plugin:dialog|message";
constexpr std::string_view dialog_open = "plugin:dialog|open";
constexpr std::string_view dialog_save = "plugin:dialog|save";
constexpr std::string_view open_url = "plugin:opener|open_url";
constexpr std::string_view reveal_item = "plugin:opener|reveal_item_in_dir";
constexpr std::string_view set_title = "plugin:window|set_title";
constexpr std::string_view close_window = "plugin:window|close";

// An initializer_list owns nothing. The lists live as long as the static table because they are
// written in its own braces; a row built elsewhere and copied in would point at dead arrays.
struct Capability {
  std::initializer_list<std::string_view> windows;
  std::initializer_list<std::string_view> calls;  // beyond the common set
};

const std::array<Capability, 6>& capabilities() {
  static const std::array<Capability, 6> table{{
      {{"main"}, {dialog_message, dialog_open, dialog_save, open_url, reveal_item}},
      {{"settings"}, {dialog_message, dialog_open, dialog_save, open_url, reveal_item, set_title}},
      {{"folder-settings-*"}, {dialog_message, dialog_open, dialog_save, set_title, close_window}},
      {{"changes-*", "filelist-*"}, {dialog_message, dialog_open, dialog_save}},
      {{"cloud-app-data-*"}, {dialog_message, dialog_open, dialog_save, set_title}},
      {{"cloud-backup-progress"}, {set_title}},
  }};
  return table;
}

bool any_matches(std::span<const std::string_view> patterns, std::string_view text) {
  return std::ranges::any_of(patterns, [&](std::string_view pattern) { return glob_matches(pattern, text); });
}

}  // namespace

// Only '*' is special, standing for any run of characters, even none; the pattern must cover the
// whole text, with case counting.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear enough for labels.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // The star is tested before the literal, or a '*' in the text would use it up as a plain
    // character: "a*b" would then miss "a*xb".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest of the pattern starts
      // over. With "a*bc" on "abbc", the first 'b' matches but the second is not 'c', so matching
      // resumes at the second 'b' and succeeds.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Anything but stars left over means the text ended too soon.
  return p == pattern.size();
}

// A label that fits no row gets nothing, not even the common calls; one that fits several gets the
// calls of them all.
bool shell_call_allowed(std::string_view call, std::string_view window_label) {
  for (const auto& capability : capabilities()) {
    std::span<const std::string_view> windows(capability.windows.begin(), capability.windows.size());
    if (!any_matches(windows, window_label)) continue;
    std::span<const std::string_view> extra(capability.calls.begin(), capability.calls.size());
    // Common calls may be globs such as "plugin:menu|*", but extras are compared exactly, so a '*'
    // in a row's calls would grant nothing more.
    if (any_matches(common_calls, call) || std::ranges::find(extra, call) != extra.end()) return true;
  }
  return false;
}

bool opener_url_allowed(std::string_view url) {
  static constexpr std::array<std::string_view, 4> scope{"mailto:*", "tel:*", "http://*", "https://*"};
  return any_matches(scope, url);
}

}  // namespace corvane
