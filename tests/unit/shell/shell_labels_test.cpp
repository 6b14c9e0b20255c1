/*
 * Checks the rules that name, size and start the app's windows, and those that decide which shell
 * calls a window may make. A window's label is its identity: it is derived from a path, a plugin
 * name or a hash, and the call rules then match on that label. A change in how a label is formed
 * can therefore also change what its window is allowed to do. The functions are tested on plain
 * values, without a shell or any shared state.
 */
#include "shell/capabilities.hpp"
#include "shell/window_labels.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace corvane {
namespace {

TEST(ShellLabels, FolderSettingsLabelIsFnv1aOfThePathBytes) {
  // These are 64-bit FNV-1a values. The empty path gives the starting value unchanged; "a" is that
  // value XORed with 0x61 and then multiplied by 0x100000001b3, keeping 64 bits.
  EXPECT_EQ(folder_settings_label(""), "folder-settings-cbf29ce484222325");
  EXPECT_EQ(folder_settings_label("a"), "folder-settings-af63dc4c8601ec8c");
  EXPECT_EQ(folder_settings_label("foobar"), "folder-settings-85944171f73967e8");
  // The path is taken exactly as sent.
  EXPECT_NE(folder_settings_label("/work/art"), folder_settings_label("/work/art/"));
}

TEST(ShellLabels, FolderSettingsLabelKeepsLeadingZeros) {
  // Search for paths whose hash begins with a zero digit: the label must
  // still carry sixteen digits.
  int found = 0;
  // About one hash in sixteen starts with a zero digit, so 2000 paths should hold about 125 of
  // them, and the loop stops at the third. The prefix is 16 characters long, so label[16] is the
  // first hash digit.
  for (int i = 0; i < 2000 && found < 3; ++i) {
    auto label = folder_settings_label("/p/" + std::to_string(i));
    ASSERT_EQ(label.size(), std::string_view("folder-settings-").size() + 16) << label;
    ASSERT_EQ(label.find_first_not_of("0123456789abcdef", 16), std::string::npos) << label;
    if (label[16] == '0') ++found;
  }
  EXPECT_EQ(found, 3);
}

TEST(ShellLabels, AppDataLabelReplacesEveryOtherCharacterOnce) {
  struct Case {
    std::string_view plugin, label;
  };
  // One underscore stands for one character, not one byte: the seven Japanese characters give
  // seven underscores, and the four-byte emoji gives one. Different names can share a label, as
  // the second and third rows show.
  for (auto [plugin, label] : std::array<Case, 5>{{
           {"DriveTarget2", "cloud-app-data-DriveTarget2"},
           {"my-plugin.x", "cloud-app-data-my_plugin_x"},
           {"my_plugin x", "cloud-app-data-my_plugin_x"},
           {"クラウド保存先", "cloud-app-data-_______"},
           {"a😀b", "cloud-app-data-a_b"},
       }})
    EXPECT_EQ(app_data_label(plugin), label) << plugin;
  // Bytes that are not valid UTF-8 are replaced one by one, so two of them give two underscores.
  EXPECT_EQ(app_data_label("\xff\xfe"), "cloud-app-data-__");
}

TEST(ShellLabels, SavepointLabelMustBeKindDashHash) {
  struct Case {
    std::string_view label, kind, hash;
    bool accepted;
  };
  // Being consistent is not enough: "settings-abc" matches its own kind and hash, but only changes
  // and filelist pass as kinds here. An empty hash, a hash with a slash, and a label that differs
  // from kind or hash are refused too.
  for (auto [label, kind, hash, accepted] : std::array<Case, 8>{{
           {"changes-abc123", "changes", "abc123", true},
           {"filelist-ABC9", "filelist", "ABC9", true},
           {"main", "changes", "abc", false},
           {"settings-abc", "settings", "abc", false},
           {"changes-", "changes", "", false},
           {"changes-ab/c", "changes", "ab/c", false},
           {"filelist-abc", "changes", "abc", false},
           {"changes-abd", "changes", "abc", false},
       }}) {
    auto checked = checked_savepoint_label(label, kind, hash);
    EXPECT_EQ(checked.has_value(), accepted) << label;
    if (!checked) {
      EXPECT_TRUE(checked.error().text().starts_with("invalidWindowLabel::")) << checked.error();
    }
  }
  // 128 characters is the longest hash accepted; 129 is one too many.
  EXPECT_TRUE(checked_savepoint_label("changes-" + std::string(128, 'a'), "changes", std::string(128, 'a')));
  EXPECT_FALSE(checked_savepoint_label("changes-" + std::string(129, 'a'), "changes", std::string(129, 'a')));
}

TEST(ShellLabels, OnlyTheFourTabsAreAccepted) {
  EXPECT_EQ(accepted_settings_tab("cloud"), "cloud");
  EXPECT_EQ(accepted_settings_tab("history"), "history");
  EXPECT_EQ(accepted_settings_tab("Cloud"), std::nullopt);
  EXPECT_EQ(accepted_settings_tab("general"), std::nullopt);
  EXPECT_EQ(accepted_settings_tab(std::nullopt), std::nullopt);
}

TEST(ShellLabels, InitialisationScriptsAssignOneCompactGlobal) {
  // The path is written as JSON, so its quotes are escaped and cannot end the string in the script
  // early. The keys come out in alphabetical order, as nlohmann::json sorts them by default.
  EXPECT_EQ(savepoint_window_spec("changes-ab1", "ab1", "changes", "/w/\"q\"").init_script,
            R"(window.__CORVANE_SAVEPOINT__ = {"hash":"ab1","kind":"changes","projectPath":"/w/\"q\""};)");
  EXPECT_EQ(settings_window_spec("S", std::nullopt).init_script, R"(window.__CORVANE_SETTINGS__ = {"tab":null};)");
  EXPECT_EQ(settings_window_spec("S", "cloud").init_script, R"(window.__CORVANE_SETTINGS__ = {"tab":"cloud"};)");
  EXPECT_EQ(folder_settings_window_spec("F", "/w/a").init_script,
            R"(window.__CORVANE_FOLDER_SETTINGS__ = {"projectPath":"/w/a"};)");
  auto app_data = app_data_window_spec("D", "my-plugin.x");
  // The script carries the plugin name unchanged, while the label has its characters replaced. The
  // page needs the script's value, since the name cannot be recovered from the label.
  EXPECT_EQ(app_data.init_script, R"(window.__CORVANE_APP_DATA_PLUGIN__ = "my-plugin.x";)");
  EXPECT_EQ(app_data.label, "cloud-app-data-my_plugin_x");
  EXPECT_EQ(backup_progress_window_spec("P").init_script, "window.__CORVANE_BACKUP_PROGRESS__ = true;");
}

TEST(ShellLabels, WindowSizesFollowTheCatalogue) {
  struct Case {
    WindowSpec spec;
    int width, height, min_width, min_height;
  };
  for (const auto& [spec, width, height, min_width, min_height] : std::array<Case, 6>{{
           {main_window_spec(), 1080, 720, 860, 560},
           {savepoint_window_spec("changes-a", "a", "changes", "/p"), 900, 700, 480, 360},
           {settings_window_spec("S", std::nullopt), 780, 760, 520, 420},
           {folder_settings_window_spec("F", "/p"), 560, 520, 420, 360},
           {app_data_window_spec("D", "x"), 780, 660, 520, 400},
           {backup_progress_window_spec("P"), 680, 720, 480, 420},
       }}) {
    EXPECT_EQ(spec.width, width) << spec.label;
    EXPECT_EQ(spec.height, height) << spec.label;
    EXPECT_EQ(spec.min_width, min_width) << spec.label;
    EXPECT_EQ(spec.min_height, min_height) << spec.label;
  }
  // Main and savepoint windows have a fixed title; the settings window takes the one it is given.
  EXPECT_EQ(main_window_spec().title, "Corvane");
  EXPECT_EQ(savepoint_window_spec("changes-a", "a", "changes", "/p").title, "Corvane");
  EXPECT_EQ(settings_window_spec("設定 - Corvane", std::nullopt).title, "設定 - Corvane");
}

TEST(ShellCapabilities, GlobMatchesWholeLabels) {
  // A star may match nothing at all, but the pattern has to cover the whole label. "changes" lacks
  // the dash of "changes-*", and "aXbYbZ" lacks the final c.
  EXPECT_TRUE(glob_matches("main", "main"));
  EXPECT_FALSE(glob_matches("main", "main2"));
  EXPECT_TRUE(glob_matches("folder-settings-*", "folder-settings-"));
  EXPECT_TRUE(glob_matches("folder-settings-*", "folder-settings-00ab"));
  EXPECT_FALSE(glob_matches("changes-*", "changes"));
  EXPECT_TRUE(glob_matches("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(glob_matches("a*b*c", "aXbYbZ"));
}

TEST(ShellCapabilities, WindowGroupsGetTheirCalls) {
  struct Case {
    std::string_view call, label;
    bool allowed;
  };
  // Permission depends on the call and the label together: settings may set its title but main may
  // not, and folder settings may close itself but settings may not. A label outside the known
  // groups is refused, and so is "changes" without its dash.
  for (auto [call, label, allowed] : std::array<Case, 22>{{
           {"plugin:window|set_title", "main", false},
           {"plugin:window|set_title", "settings", true},
           {"plugin:window|set_title", "changes-abc", false},
           {"plugin:window|set_title", "filelist-abc", false},
           {"plugin:window|set_title", "cloud-backup-progress", true},
           {"plugin:window|set_title", "cloud-app-data-x", true},
           {"plugin:dialog|message", "cloud-backup-progress", false},
           {"plugin:dialog|open", "cloud-backup-progress", false},
           {"plugin:dialog|save", "filelist-abc", true},
           {"plugin:dialog|open", "folder-settings-0123456789abcdef", true},
           {"plugin:window|close", "folder-settings-0123456789abcdef", true},
           {"plugin:window|close", "main", false},
           {"plugin:window|close", "settings", false},
           {"plugin:opener|open_url", "main", true},
           {"plugin:opener|open_url", "settings", true},
           {"plugin:opener|reveal_item_in_dir", "changes-abc", false},
           {"plugin:opener|open_path", "main", false},
           {"plugin:event|listen", "cloud-backup-progress", true},
           {"plugin:log|log", "changes", false},
           {"plugin:event|emit", "stranger", false},
           {"plugin:menu|new", "main", true},
           {"plugin:window|set_size", "main", false},
       }})
    EXPECT_EQ(shell_call_allowed(call, label), allowed) << call << " on " << label;
  EXPECT_FALSE(shell_call_allowed("", "main"));
}

TEST(ShellCapabilities, OpenerScopeAllowsWebMailAndPhoneOnly) {
  // Schemes are compared with case, so "HTTPS:" is refused although "https:" passes.
  EXPECT_TRUE(opener_url_allowed("https://example.com/a"));
  EXPECT_TRUE(opener_url_allowed("http://example.com"));
  EXPECT_TRUE(opener_url_allowed("mailto:someone@example.com"));
  EXPECT_TRUE(opener_url_allowed("tel:+81-3-0000"));
  EXPECT_FALSE(opener_url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(opener_url_allowed("javascript:alert(1)"));
  EXPECT_FALSE(opener_url_allowed("HTTPS://example.com"));
}

}  // namespace
}  // namespace corvane
