/*
 * Checks what happens when the main window is closed or the app is asked to quit, along with the
 * commands for close settings, the tray, extra windows and launch at login. Most tests run on a
 * fixture that gives an App real settings in a temporary folder, a fake shell that records its
 * calls, and an event sink that records what the page is told. A test stores settings or sets a
 * busy state, triggers an action, then compares those records. Busy counts and the waiting
 * settings tab live outside the App, so they have to be reset between tests.
 */
#include "core/desktop_shell.hpp"
#include "core/dispatcher.hpp"
#include "core/local_runs.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"
#include "fake_desktop_shell.hpp"
#include "ipc_session_fixture.hpp"
#include "shell/autostart.hpp"
#include "shell/close_exit.hpp"
#include "shell/window_labels.hpp"
#include "temp_dir.hpp"
#include "zarn_client/client_state.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace corvane {
namespace {

using testkit::FakeShell;

using nlohmann::json;

// Keeps event names and payloads in two parallel vectors, so index 0 of one belongs to index 0 of
// the other. The lock covers emits from different threads; the tests read the vectors directly
// once the call they check has returned.
struct RecordedEvents : EventSink {
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<json> payloads;
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    names.emplace_back(event);
    payloads.push_back(payload);
  }
};

class ShellCloseTest : public ::testing::Test {
 protected:
  // Settings and App use the same data folder, so what a command stores can be read back through
  // settings->path(). The shell is registered with the interface type spelled out, so that it is
  // handed over as a DesktopShell and not as the fake's own type.
  void SetUp() override {
    app = std::make_unique<App>(AppPaths{dir.path() / "data", dir.path() / "logs"}, events);
    settings = std::make_shared<Settings>(Settings::in_app_data(dir.path() / "data"));
    app->manage(settings);
    app->manage(std::make_shared<ZarnClient>(std::nullopt, settings));
    app->manage<DesktopShell>(shell);
  }
  // This state is reached through free functions and outlives the App. A busy count left at 1
  // would hold back the exit in the next test, and a tab left waiting would be handed to the wrong
  // page.
  void TearDown() override {
    cloud_backup_busy_count() = 0;
    drop_settings_tab();
  }

  // Writes the three values that decide a close into the settings file. The assertion leaves only
  // this helper when it fails, so the calling test still runs on.
  void store(std::optional<CloseBehavior> behavior, bool show_dialog, bool tray_enabled) {
    ASSERT_TRUE(change_app_settings(settings->path(), [&](SettingsFile& file) {
      file.close_behavior = behavior;
      file.show_close_dialog = show_dialog;
      file.tray_enabled = tray_enabled;
    }));
  }

  // Turns the callback answer of a command into a return value. The callback refers to the local
  // promise, which stays alive because get() blocks until the answer is set; a command that never
  // answers would hang the test here.
  ErrorOr<json> call(std::string name, json args = json::object()) {
    std::promise<ErrorOr<json>> answer;
    EXPECT_TRUE(invoke_command_dispatch(*app, std::move(name), std::move(args), "main",
                                        [&](ErrorOr<json> result) { answer.set_value(std::move(result)); }));
    return answer.get_future().get();
  }

  // Members are destroyed from the last to the first, so the App goes before the settings, shell
  // and events it uses, and the folder goes last.
  testkit::TempDir dir;
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<Settings> settings;
  std::unique_ptr<App> app;
};

TEST(ShellCloseRules, CloseActionFollowsTheSettingsAndTheTray) {
  struct Case {
    std::optional<CloseBehavior> behavior;
    bool show_dialog, tray_enabled, tray_exists;
    CloseAction action;
  };
  using enum CloseBehavior;
  // The page is asked when no behaviour is stored, even with the dialog off, or when the dialog is
  // on. Otherwise minimising needs a tray that is both enabled and present; if either is missing,
  // the app exits, since a hidden window could not be brought back from a tray.
  for (auto [behavior, show_dialog, tray_enabled, tray_exists, action] : std::array<Case, 8>{{
           {std::nullopt, false, true, true, CloseAction::AskPage},
           {Exit, true, true, true, CloseAction::AskPage},
           {MinimizeToTray, true, true, true, CloseAction::AskPage},
           {MinimizeToTray, false, true, true, CloseAction::HideToTray},
           {MinimizeToTray, false, false, true, CloseAction::Exit},
           {MinimizeToTray, false, true, false, CloseAction::Exit},  // no tray on this desktop
           {Exit, false, true, true, CloseAction::Exit},
           {Exit, false, false, false, CloseAction::Exit},
       }}) {
    SettingsFile settings = default_settings_file();
    settings.close_behavior = behavior;
    settings.show_close_dialog = show_dialog;
    settings.tray_enabled = tray_enabled;
    EXPECT_EQ(main_window_close_action(settings, tray_exists), action);
  }
}

TEST(ShellCloseRules, BehaviourTexts) {
  EXPECT_EQ(parse_close_behavior("minimize"), CloseBehavior::MinimizeToTray);
  EXPECT_EQ(parse_close_behavior("exit"), CloseBehavior::Exit);
  // The stored word is "minimize"; the longer spelling, close to the enum name, is refused and not
  // mapped.
  EXPECT_EQ(testkit::error_of(parse_close_behavior("minimize_to_tray")), "invalid close behavior: minimize_to_tray");
  EXPECT_EQ(close_behavior_name(CloseBehavior::MinimizeToTray), "minimize");
  EXPECT_EQ(close_behavior_name(std::nullopt), std::nullopt);
}

TEST_F(ShellCloseTest, FreshSettingsAskThePage) {
  // The request alone neither hides nor exits. It only sends an event, and the window stays until
  // the page answers.
  on_main_window_close_requested(*app);
  EXPECT_EQ(events->names, std::vector<std::string>{"corvane://close-requested"});
  EXPECT_TRUE(shell->calls.empty());
}

TEST_F(ShellCloseTest, MinimiseHidesOnlyWithATray) {
  store(CloseBehavior::MinimizeToTray, false, true);
  shell->tray = true;
  on_main_window_close_requested(*app);
  EXPECT_EQ(shell->calls, std::vector<std::string>{"hide main"});

  shell->calls.clear();
  // Only the presence of the tray changes here; the stored settings stay the same. The single
  // event checked below also shows that the earlier hide sent none.
  shell->tray = false;
  on_main_window_close_requested(*app);
  EXPECT_EQ(shell->calls, std::vector<std::string>{"exit"});
  EXPECT_EQ(events->names, std::vector<std::string>{"corvane://exiting"});
}

TEST_F(ShellCloseTest, ExitIsHeldBackWhileABackupRuns) {
  // A count above zero holds the exit back. Each request brings the window forward and tells the
  // page again, so two requests give two of each.
  cloud_backup_busy_count() = 1;
  request_app_exit(*app);
  request_app_exit(*app);
  EXPECT_EQ(shell->calls, (std::vector<std::string>{"show main", "show main"}));
  EXPECT_EQ(events->names, (std::vector<std::string>{"corvane://exit-during-backup", "corvane://exit-during-backup"}));
  EXPECT_EQ(events->payloads[0], (json{{"runs", {"cloud_backup"}}}));
}

// A local archive backup or restore holds quitting back as a cloud backup
// does, and the page is told which runs, so that it asks about those.
TEST_F(ShellCloseTest, ExitIsHeldBackWhileALocalBackupOrRestoreRuns) {
  struct Case {
    std::vector<LocalRunKind> running;
    bool cloud;
    json runs;
  };
  using enum LocalRunKind;
  // The list names each kind once, in a fixed order with the cloud first: two backups around a
  // restore plus a cloud run give three entries, not four.
  const std::vector<Case> cases{
      {{backup}, false, {"local_backup"}},
      {{restore}, false, {"local_restore"}},
      {{backup, restore, backup}, true, {"cloud_backup", "local_backup", "local_restore"}},
  };
  for (const auto& [running, cloud, runs] : cases) {
    SCOPED_TRACE(runs.dump());
    // The scopes mark their runs as active for as long as they exist. Declared inside the loop,
    // they end with each case, so no run leaks into the next one.
    std::vector<std::unique_ptr<LocalRunScope>> scopes;
    for (auto kind : running) scopes.push_back(std::make_unique<LocalRunScope>(kind));
    cloud_backup_busy_count() = cloud ? 1 : 0;
    shell->calls.clear();
    events->names.clear();
    events->payloads.clear();
    request_app_exit(*app);
    EXPECT_EQ(shell->calls, std::vector<std::string>{"show main"});
    EXPECT_EQ(events->names, std::vector<std::string>{"corvane://exit-during-backup"});
    EXPECT_EQ(events->payloads, (std::vector<json>{json{{"runs", runs}}}));
  }
  cloud_backup_busy_count() = 0;
  shell->calls.clear();
  request_app_exit(*app);
  EXPECT_EQ(shell->calls, std::vector<std::string>{"exit"}) << "the runs ended, and so did the hold";
}

// "Cancel and quit" asks the local runs to stop too, and waits for them.
TEST_F(ShellCloseTest, CancelAsksTheLocalRunsToStopAndWaitsForThem) {
  auto run = std::make_unique<LocalRunScope>(LocalRunKind::backup);
  // Plays the part of a local run: it waits for the cancel flag, checks that no exit has happened
  // yet, and only then lets go of its scope.
  std::thread stopping([&] {
    while (!local_run_cancel_requested().load()) std::this_thread::yield();
    // The exit must not come before the run let go.
    EXPECT_TRUE(shell->calls.empty());
    run.reset();
  });
  // The first duration limits the whole wait. An hour rules out an exit by timeout, so the exit
  // must follow from the run ending.
  cancel_backup_and_exit(*app, {std::chrono::hours(1), std::chrono::milliseconds(1), std::chrono::milliseconds(0)});
  // Join before looking at run, because the other thread resets that pointer.
  stopping.join();
  EXPECT_FALSE(run);
  EXPECT_EQ(shell->calls, std::vector<std::string>{"exit"});
}

TEST_F(ShellCloseTest, CloseDialogStoresThenActs) {
  shell->tray = true;
  // The first flag says whether to remember the choice, the second whether to show the dialog
  // again. Here the choice is not stored, yet it is still carried out and the window is hidden.
  ASSERT_TRUE(resolve_close_dialog(*app, "minimize", false, false));
  auto stored = load_app_settings(settings->path());
  EXPECT_EQ(stored.close_behavior, std::nullopt);
  EXPECT_FALSE(stored.show_close_dialog);
  EXPECT_EQ(shell->calls, std::vector<std::string>{"hide main"});

  shell->calls.clear();
  ASSERT_TRUE(resolve_close_dialog(*app, "exit", true, true));
  stored = load_app_settings(settings->path());
  EXPECT_EQ(stored.close_behavior, CloseBehavior::Exit);
  EXPECT_TRUE(stored.show_close_dialog);
  EXPECT_EQ(shell->calls, std::vector<std::string>{"exit"});

  // The text is checked before anything is written: the call asks for the dialog to be turned off,
  // but the stored value is still true afterwards.
  auto refused = resolve_close_dialog(*app, "minimize_to_tray", true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid close behavior: minimize_to_tray");
  EXPECT_TRUE(load_app_settings(settings->path()).show_close_dialog);
}

TEST_F(ShellCloseTest, CloseDialogMinimiseWithoutTrayQuits) {
  // The tray is not set up in this test, so the app exits. The choice to minimise is stored all
  // the same and can take effect once there is a tray.
  ASSERT_TRUE(resolve_close_dialog(*app, "minimize", true, false));
  EXPECT_EQ(shell->calls, std::vector<std::string>{"exit"});
  EXPECT_EQ(load_app_settings(settings->path()).close_behavior, CloseBehavior::MinimizeToTray);
}

TEST_F(ShellCloseTest, CancelExitsEvenWhileStillBusy) {
  // TearDown does not clear this flag, so it is cleared here; otherwise the check below could pass
  // on a value left by an earlier test.
  cloud_backup_cancel_requested() = false;
  cloud_backup_busy_count() = 1;
  // The count stays at 1 throughout, so the wait runs out after about 30 ms and the app exits
  // anyway. A stuck backup can delay quitting but not prevent it.
  cancel_backup_and_exit(*app, {std::chrono::milliseconds(30), std::chrono::milliseconds(5), std::chrono::milliseconds(1)});
  EXPECT_TRUE(cloud_backup_cancel_requested().load());
  EXPECT_EQ(shell->calls, std::vector<std::string>{"exit"});
  EXPECT_EQ(events->names, std::vector<std::string>{"corvane://exiting"});
}

TEST_F(ShellCloseTest, SettingCommands) {
  EXPECT_EQ(*call("get_close_behavior"), json(nullptr));
  ASSERT_TRUE(call("set_close_behavior", {{"behavior", "minimize"}}));
  EXPECT_EQ(*call("get_close_behavior"), json("minimize"));
  EXPECT_EQ(load_app_settings(settings->path()).close_behavior, CloseBehavior::MinimizeToTray);
  EXPECT_EQ(testkit::error_of(call("set_close_behavior", {{"behavior", "minimize_to_tray"}})),
            "invalid close behavior: minimize_to_tray");
  // A null behaviour clears the stored one, so the getter gives null again as it did at the start.
  ASSERT_TRUE(call("set_close_behavior", {{"behavior", nullptr}}));
  EXPECT_EQ(*call("get_close_behavior"), json(nullptr));

  ASSERT_TRUE(call("set_show_close_dialog", {{"show", false}}));
  EXPECT_EQ(*call("get_show_close_dialog"), json(false));

  // The history count is kept between 1 and 10: 0 is raised to 1 and 11 is lowered to 10, both
  // without an error.
  ASSERT_TRUE(call("set_tray_history_count", {{"count", 0}}));
  EXPECT_EQ(*call("get_tray_history_count"), json(1));
  ASSERT_TRUE(call("set_tray_history_count", {{"count", 11}}));
  EXPECT_EQ(*call("get_tray_history_count"), json(10));
  // A negative count is refused, not raised to 1, and the stored 10 stays.
  EXPECT_FALSE(call("set_tray_history_count", {{"count", -1}}));
  EXPECT_EQ(*call("get_tray_history_count"), json(10));
  // Minutes are capped in the same way, with 120 as the upper end.
  ASSERT_TRUE(call("set_tray_history_minutes", {{"minutes", 500}}));
  EXPECT_EQ(*call("get_tray_history_minutes"), json(120));
}

TEST_F(ShellCloseTest, TrayIsEnabledOnlyWhenItExists) {
  EXPECT_EQ(*call("get_tray_enabled"), json(false));
  ASSERT_TRUE(call("set_tray_enabled", {{"enabled", true}}));
  EXPECT_EQ(*call("get_tray_enabled"), json(true));
  // Building again is a no-op: no second icon, no refresh.
  ASSERT_TRUE(call("set_tray_enabled", {{"enabled", true}}));
  // Both enable calls succeed, but only the first one builds. The tooltip is still the last
  // recorded call, so the second enable added nothing after it.
  EXPECT_EQ(std::ranges::count(shell->calls, std::string("build tray")), 1);
  EXPECT_EQ(shell->calls.back(), "tooltip Corvane\n（最近の保存ポイントはありません）");
  ASSERT_TRUE(call("set_tray_enabled", {{"enabled", false}}));
  EXPECT_FALSE(load_app_settings(settings->path()).tray_enabled);
  EXPECT_EQ(*call("get_tray_enabled"), json(false));
}

TEST_F(ShellCloseTest, TrayOnADesktopWithoutAHost) {
  EXPECT_EQ(*call("get_tray_available"), json(true));
  // tray_host says whether the desktop can show a tray at all, while tray says whether one exists.
  // The answer follows the host at each call, and enabling without a host is refused with the
  // setting left off.
  shell->tray_host = false;
  EXPECT_EQ(*call("get_tray_available"), json(false));
  auto refused = call("set_tray_enabled", {{"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("trayUnavailable::")) << refused.error();
  EXPECT_EQ(*call("get_tray_enabled"), json(false));
}

// Follows a tab that waits for the settings page. When the window already exists, its page may not
// be listening yet, so the tab is also kept until take_settings_tab fetches it, which empties the
// place. A new window needs no waiting tab, because its start script carries the value.
TEST_F(ShellCloseTest, ATabWaitsForTheSettingsPageToTakeIt) {
  ASSERT_TRUE(call("open_settings_window", {{"tab", nullptr}, {"title", "Settings - Corvane"}}));
  EXPECT_EQ(*call("take_settings_tab"), json(nullptr));
  ASSERT_TRUE(call("open_settings_window", {{"tab", "plugins"}, {"title", "ignored"}}));
  EXPECT_EQ(*call("take_settings_tab"), json("plugins")) << "the page had not listened yet";
  EXPECT_EQ(*call("take_settings_tab"), json(nullptr)) << "taken once";

  // Leaves "history" waiting on purpose. Opening the window anew with "app" must drop it, or the
  // new page would switch to a tab meant for the closed window.
  ASSERT_TRUE(call("open_settings_window", {{"tab", "history"}, {"title", "ignored"}}));
  shell->windows.erase("settings");  // closed before its page took the tab
  ASSERT_TRUE(call("open_settings_window", {{"tab", "app"}, {"title", "Settings - Corvane"}}));
  EXPECT_EQ(shell->created.back().init_script, R"(window.__CORVANE_SETTINGS__ = {"tab":"app"};)");
  EXPECT_EQ(*call("take_settings_tab"), json(nullptr)) << "a new window has its tab in its global";
}

TEST_F(ShellCloseTest, WindowCommandsBringExistingWindowsForward) {
  // "general" is not an accepted tab, so the window still opens but its script gets null.
  ASSERT_TRUE(call("open_settings_window", {{"tab", "general"}, {"title", "Settings - Corvane"}}));
  ASSERT_EQ(shell->created.size(), 1u);
  EXPECT_EQ(shell->created[0].init_script, R"(window.__CORVANE_SETTINGS__ = {"tab":null};)");

  shell->calls.clear();
  ASSERT_TRUE(call("open_settings_window", {{"tab", "cloud"}, {"title", "ignored"}}));
  EXPECT_EQ(shell->calls, (std::vector<std::string>{"emit_to settings corvane://settings-select-tab \"cloud\"",
                                                    "forward settings show=false unminimize=true focus=true"}));
  // Tab names are case sensitive. "Cloud" is dropped, so the window only comes forward and no
  // event is sent, unlike "cloud" above.
  shell->calls.clear();
  ASSERT_TRUE(call("open_settings_window", {{"tab", "Cloud"}, {"title", "ignored"}}));
  EXPECT_EQ(shell->calls, std::vector<std::string>{"forward settings show=false unminimize=true focus=true"});

  ASSERT_TRUE(call("open_cloud_app_data_window", {{"pluginName", "my-plugin.x"}, {"title", "T"}}));
  shell->calls.clear();
  // Both plugin names give the label cloud-app-data-my_plugin_x, so the second call finds the
  // first window. Two windows have been created in total: settings and this one.
  ASSERT_TRUE(call("open_cloud_app_data_window", {{"pluginName", "my_plugin_x"}, {"title", "T"}}));
  EXPECT_EQ(shell->calls, std::vector<std::string>{"forward cloud-app-data-my_plugin_x show=true unminimize=false focus=true"});
  EXPECT_EQ(shell->created.size(), 2u);
}

TEST_F(ShellCloseTest, SavepointWindowRefusesForeignLabels) {
  // The label has to be the kind, a dash and the hash. Checking it before a window is created
  // keeps this command from taking over the label of another window, such as settings.
  auto refused = call("open_savepoint_window",
                      {{"label", "settings"}, {"kind", "changes"}, {"projectPath", "/p"}, {"hash", "abc"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("invalidWindowLabel::")) << refused.error();
  EXPECT_TRUE(shell->created.empty());
  ASSERT_TRUE(call("open_savepoint_window",
                   {{"label", "changes-abc"}, {"kind", "changes"}, {"projectPath", "/p"}, {"hash", "abc"}}));
  EXPECT_EQ(shell->created.at(0).label, "changes-abc");
}

TEST_F(ShellCloseTest, ProjectFolderMustBeAnOpenProject) {
  auto folder = dir.path() / "plain";
  // The folder exists on disk, so the refusal can only come from it not being an open project. No
  // shell call is recorded either.
  std::filesystem::create_directories(folder);
  auto refused = call("open_project_folder", {{"projectPath", folder.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("noProject::{} is not an open project", folder.string()));
  EXPECT_TRUE(shell->calls.empty());
  EXPECT_EQ(testkit::error_of(call("reveal_file_in_explorer", {{"projectPath", folder.string()}, {"path", "a.txt"}})),
            "noProject::no project registered");
}

TEST_F(ShellCloseTest, EditionIsFixedByTheBuild) {
  auto edition = call("get_edition");
  ASSERT_TRUE(edition);
  EXPECT_EQ(edition->at("edition"), "release");
  auto commit = edition->at("commit").get<std::string>();
  EXPECT_EQ(commit.size(), 7u);
  // The commit is seven lowercase hex digits, and asking twice gives equal answers.
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*call("get_edition"), *edition);
}

TEST(ShellHeadless, WindowCommandsNeedAShell) {
  testkit::TempDir dir;
  // This App gets no event sink and no shell. A window command must then answer with an error
  // through its callback, as the get() below would otherwise wait forever.
  App app(AppPaths{dir.path() / "data", dir.path() / "logs"}, nullptr);
  std::promise<ErrorOr<json>> answer;
  invoke_command_dispatch(app, "open_cloud_backup_progress", {{"title", "T"}}, "main",
                          [&](ErrorOr<json> result) { answer.set_value(std::move(result)); });
  auto result = answer.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("shellUnavailable::")) << result.error();
}

// Reads the whole file as one string; a file that cannot be opened gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ShellAutostart, EnableWritesAndDisableRemovesTheEntry) {
  testkit::TempDir dir;
  auto entry = dir.path() / "config" / "autostart" / "app.corvane.desktop.desktop";
  EXPECT_FALSE(launch_at_login_enabled(entry));
  ASSERT_TRUE(set_launch_at_login(entry, true));
  EXPECT_TRUE(launch_at_login_enabled(entry));
  EXPECT_EQ(file_text(entry), autostart_entry_text());
  ASSERT_TRUE(set_launch_at_login(entry, false));
  EXPECT_FALSE(launch_at_login_enabled(entry));
  // Disabling an entry that is already gone succeeds. The count of zero below also shows that no
  // temporary file stays behind in the folder.
  EXPECT_TRUE(set_launch_at_login(entry, false));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 0);
}

// Switched on from the headless runner of a build tree, the entry still starts
// the installed app, as the desktop's own entry does: not the runner, and not
// a path into the tree.
TEST(ShellAutostart, TheEntryStartsTheInstalledAppWhoeverSetsIt) {
  testkit::TempDir home;
  auto env = testkit::ipc_environment(home);
  // Points the runner at a configuration folder inside the temporary home, so the test does not
  // touch the autostart entries of the user who runs it.
  env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
  auto entry = home / "config" / "autostart" / "app.corvane.desktop.desktop";
  {
    // This session ends with its block. The one started further down shares only the environment
    // and the files with it, so it removes an entry that it did not write itself.
    testkit::IpcSession ipc("corvane-ipc", env);
    EXPECT_EQ(ipc.call("set_launch_at_startup", {{"enabled", true}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(ipc.call("get_launch_at_startup"), (json{{"ok", true}}));
  }
  auto text = file_text(entry);
  // Exec holds a bare program name, which the desktop looks up on its search path. A full path
  // here would tie the entry to the place the runner was started from.
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Corvane\nExec=corvane\nIcon=app.corvane.desktop\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  auto valid = testkit::run_program("/usr/bin/desktop-file-validate", {entry.string()}, {"PATH=/usr/bin:/bin"}, "");
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  testkit::IpcSession ipc("corvane-ipc", env);
  EXPECT_EQ(ipc.call("set_launch_at_startup", {{"enabled", false}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("get_launch_at_startup"), (json{{"ok", false}}));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace corvane
