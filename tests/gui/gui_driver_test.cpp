// Runs corvane-gui-test on the virtual display this process was started
// under, each run with a fresh home folder, and checks what its windows
// reported, what it stored and how it ended.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_processes.hpp"
#include "dated_file.hpp"
#include "leased_file.hpp"
#include "screen_grab.hpp"
#include "tray_host.hpp"
#include "x_input.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Home {
 public:
  Home() {
    std::string pattern = (fs::temp_directory_path() / "corvane-gui-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path data() const { return root_ / "data" / "app.corvane.desktop"; }
  fs::path log() const { return root_ / "state" / "app.corvane.desktop" / "Corvane.log"; }

  // The display and the session bus come from the wrapper this test runs in.
  std::vector<std::string> environment(bool with_checks) const {
    return environment(with_checks ? CORVANE_GUI_CHECKS : "", CORVANE_GUI_SCREENSHOTS);
  }
  std::vector<std::string> environment(const std::string& script, const fs::path& shots) const {
    std::vector<std::string> env{
        "HOME=" + root_.string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_STATE_HOME=" + (root_ / "state").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "CORVANE_TEST_DIALOG_BUTTON=confirm",
        "CORVANE_TEST_SHOTS=" + shots.string(),
    };
    if (!script.empty()) env.push_back("CORVANE_TEST_SCRIPT=" + script);
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "LANG"})
      if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
    return env;
  }

 private:
  fs::path root_;
};

class Process {
 public:
  // `input`, when given, is the file its standard input reads.
  Process(const std::string& program, const std::vector<std::string>& env, const fs::path& output,
          const fs::path& input = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or none when it is still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        finished_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void terminate() { ::kill(pid_, SIGTERM); }
  void signal(int number) { ::kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  bool finished_ = false;
};

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> check_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = log.find("gui-check ", at)) != std::string::npos) {
    auto end = log.find('\n', at);
    lines.push_back(log.substr(at + 10, end - at - 10));
    at = end;
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, std::string_view wanted) {
  return std::ranges::find(lines, wanted) != lines.end();
}

// Waits until the application has logged the line or ended.
bool wait_for_check(Process& app, const fs::path& log, std::string_view wanted, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_line(check_lines(read_file(log)), wanted)) return true;
    if (app.wait(0ms)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ShellGui, WindowsBridgeEventsAndQuit) {
  Home home;
  fs::create_directories(CORVANE_GUI_SCREENSHOTS);
  for (const char* shot : {"main.png", "settings.png"}) fs::remove(fs::path(CORVANE_GUI_SCREENSHOTS) / shot);
  Process app(CORVANE_GUI_PROGRAM, home.environment(true), home.root() / "output.txt");
  ASSERT_TRUE(app.started());
  auto status = app.wait(120s);
  auto log = read_file(home.log());
  ASSERT_TRUE(status) << "still running; output:\n" << read_file(home.root() / "output.txt");
  EXPECT_EQ(*status, 0) << read_file(home.root() / "output.txt");

  auto lines = check_lines(log);
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  SCOPED_TRACE(all);
  EXPECT_TRUE(has_line(lines, "main page-shown true"));
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("main edition resolved {\"commit\":\"") && line.ends_with("\",\"edition\":\"release\"}");
  }));
  EXPECT_TRUE(has_line(lines, "main set_title rejected string plugin:window|set_title not allowed on window \"main\""));
  EXPECT_TRUE(has_line(lines, "main unknown rejected string Command no_such_command not found"));
  // No status-notifier host runs on the test bus, so there is no tray.
  EXPECT_TRUE(has_line(lines, "main tray resolved false"));
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.starts_with("main bad-label rejected string invalidWindowLabel::");
  }));

  EXPECT_TRUE(has_line(lines, "settings global {\"tab\":null}"));
  EXPECT_TRUE(has_line(lines, "folder global {\"projectPath\":\"/tmp/corvane-gui-project\"}"));
  EXPECT_TRUE(has_line(lines, "savepoint global {\"hash\":\"abc123\",\"kind\":\"changes\",\"projectPath\":\"/tmp/corvane-gui-project\"}"));
  EXPECT_TRUE(has_line(lines, "appData global \"my-plugin.x\""));
  EXPECT_TRUE(has_line(lines, "progress global true"));
  for (const char* kind : {"settings", "folder", "savepoint", "appData", "progress"})
    EXPECT_TRUE(has_line(lines, fmt::format("{} page-shown true", kind))) << kind;
  EXPECT_TRUE(has_line(lines, "main ready appData,folder,progress,savepoint,settings"));

  for (const char* kind : {"main", "settings", "folder", "savepoint", "appData", "progress"})
    EXPECT_TRUE(has_line(lines, fmt::format("{} event ping {{\"n\":1}}", kind))) << kind;
  EXPECT_TRUE(has_line(lines, "settings event select-tab \"cloud\""));
  EXPECT_TRUE(has_line(lines, "progress dialog rejected string plugin:dialog|message not allowed on window \"cloud-backup-progress\""));
  EXPECT_TRUE(has_line(lines, "folder set_title resolved null"));
  EXPECT_TRUE(has_line(lines, "main quitting"));

  auto settings = nlohmann::json::parse(read_file(home.data() / "settings.json"));
  ASSERT_TRUE(settings.contains("window_state")) << settings.dump();
  EXPECT_EQ(settings["window_state"], (nlohmann::json{{"width", 1080}, {"height", 720}, {"maximized", false}}));

  for (const char* shot : {"main.png", "settings.png"})
    EXPECT_GT(fs::file_size(fs::path(CORVANE_GUI_SCREENSHOTS) / shot), 1000u) << shot;
}

// The road a person takes, through the real commands and the real engine:
// open a folder, record a save point, see it on top of the timeline, then
// change a setting in the settings window and see the main window follow.
TEST(ShellGui, FolderSavePointAndSettingsRoad) {
  Home home;
  fs::path project = home.root() / "Field notes";
  fs::create_directories(project);
  std::ofstream(project / "notes.txt") << "first line\n";
  fs::path shot = fs::path(CORVANE_GUI_SCREENSHOTS) / "road-main.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);

  auto env = home.environment(CORVANE_GUI_ROAD_CHECKS, home.root() / "shots");
  env.push_back("CORVANE_TEST_DIALOG_PATH=" + project.string());
  Process app(CORVANE_GUI_PROGRAM, env, home.root() / "output.txt");
  ASSERT_TRUE(app.started());
  if (wait_for_check(app, home.log(), "main shot-ready", 150s))
    EXPECT_EQ(corvane::guitest::save_largest_window(shot), "");
  auto status = app.wait(140s);
  auto lines = check_lines(read_file(home.log()));
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  SCOPED_TRACE(all);
  ASSERT_TRUE(status) << "still running; output:\n" << read_file(home.root() / "output.txt");
  EXPECT_EQ(*status, 0) << read_file(home.root() / "output.txt");

  EXPECT_TRUE(has_line(lines, "main landing true"));
  EXPECT_TRUE(has_line(lines, "main project-tab " + project.string()));
  EXPECT_TRUE(has_line(lines, "main change notes.txt"));
  EXPECT_TRUE(has_line(lines, "main save-enabled-with-note true"));
  EXPECT_TRUE(has_line(lines, "main timeline-top First draft of the notes"));
  EXPECT_TRUE(has_line(lines, "main timeline-grew 1"));
  EXPECT_TRUE(has_line(lines, "main note-cleared true"));
  EXPECT_TRUE(has_line(lines, "main idle true"));
  EXPECT_TRUE(has_line(lines, "main save-with-empty-note disabled"));
  EXPECT_TRUE(has_line(lines, "main plus-menu-visible true"));
  EXPECT_TRUE(fs::is_directory(project / ".zarn")) << "the engine keeps no history in the folder";

  EXPECT_TRUE(has_line(lines, "main settings-opened true"));
  EXPECT_TRUE(has_line(lines, "settings tab app"));
  EXPECT_TRUE(has_line(lines, "settings select-tab \"cloud\""));
  EXPECT_TRUE(has_line(lines, "settings tab cloud"));
  EXPECT_TRUE(has_line(lines, "main settings-switched true"));
  EXPECT_TRUE(has_line(lines, "settings require-note true"));
  EXPECT_TRUE(has_line(lines, "settings require-note false"));
  EXPECT_TRUE(has_line(lines, "main settings-changed require-note-off"));
  EXPECT_TRUE(has_line(lines, "main broadcast \"settings\""));
  EXPECT_TRUE(has_line(lines, "main relayed true"));
  EXPECT_TRUE(has_line(lines, "main save-with-empty-note enabled"));
  EXPECT_TRUE(has_line(lines, "main quitting"));
  EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("failed "); }));

  auto settings = nlohmann::json::parse(read_file(home.data() / "settings.json"));
  EXPECT_EQ(settings.value("require_savepoint_note", true), false) << settings.dump();
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);
}

// Waits until the file holds the text or the application has ended.
bool wait_for_text(Process& app, const fs::path& file, std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(file).find(text) != std::string::npos) return true;
    if (app.wait(0ms)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// On a desktop with a status-notifier host the tray item comes up once the
// main window's page has loaded, unless the user turned the tray off.
TEST(ShellGui, TrayItemFollowsTheSettingOnADesktopWithAHost) {
  corvane::guitest::TrayHost host;
  ASSERT_TRUE(host.running()) << host.error();
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "tray on" : "tray off");
    Home home;
    fs::create_directories(home.data());
    std::ofstream(home.data() / "settings.json") << nlohmann::json{{"tray_enabled", enabled}}.dump();
    auto env = home.environment(false);
    env.push_back("CORVANE_TEST_STARTUP_MARKS=1");
    Process app(CORVANE_GUI_PROGRAM, env, home.root() / "output.txt");
    ASSERT_TRUE(app.started());
    // The mark follows the tray's making, or its skipping.
    ASSERT_TRUE(wait_for_text(app, home.root() / "output.txt", "startup-mark tray-done", 60s))
        << read_file(home.root() / "output.txt");
    if (enabled) EXPECT_FALSE(host.wait_for_item(30s).empty()) << read_file(home.root() / "output.txt");
    app.terminate();
    EXPECT_TRUE(app.wait(20s));
    // Whatever the application sent has reached the host by the time it ended.
    if (!enabled) EXPECT_EQ(host.wait_for_item(0ms), "");
  }
}

// The main process draws nothing with GL, so it loads no GL driver, unless
// the user picked the EGL vendors; its page still loads and draws in the web
// process.
TEST(ShellGui, MainProcessLoadsAGlDriverOnlyWhenTheUserPicksOne) {
  const fs::path mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  struct Case {
    std::string vendor_files;  // the user's __EGL_VENDOR_LIBRARY_FILENAMES, if any
    bool driver_loaded;
  };
  std::vector<Case> cases{{"", false}};
  if (fs::exists(mesa)) cases.push_back({mesa.string(), true});
  for (const auto& [vendor_files, driver_loaded] : cases) {
    SCOPED_TRACE(vendor_files.empty() ? "no choice of the user's" : vendor_files);
    Home home;
    auto env = home.environment(false);
    env.push_back("CORVANE_TEST_STARTUP_MARKS=1");
    if (!vendor_files.empty()) env.push_back("__EGL_VENDOR_LIBRARY_FILENAMES=" + vendor_files);
    Process app(CORVANE_GUI_PROGRAM, env, home.root() / "output.txt");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_for_text(app, home.root() / "output.txt", "startup-mark load-finished", 60s))
        << read_file(home.root() / "output.txt");
    auto maps = read_file(fs::path("/proc") / std::to_string(app.pid()) / "maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("/libEGL_") != std::string::npos, driver_loaded);
    app.terminate();
    EXPECT_TRUE(app.wait(20s));
  }
}

// Translation plugins whose modules once took the application down at every
// start (a host import handed back as `alloc` or as an export, blocks
// nested past the stack), installed as an earlier version let them be: the
// application starts beside them, logs why each is refused, and the page's
// start-up call for translations answers.
TEST(ShellGui, StartsBesideThePluginsItRefuses) {
  const std::vector<std::string> refused{"shape-deep-blocks", "shape-reexported-alloc", "shape-reexported-export"};
  Home home;
  fs::create_directories(home.data() / "plugins");
  for (const auto& name : refused)
    fs::copy(fs::path(CORVANE_GUI_TEST_PLUGINS) / "installed" / name, home.data() / "plugins" / name,
             fs::copy_options::recursive);
  Process app(CORVANE_GUI_PROGRAM, home.environment(CORVANE_GUI_PLUGIN_CHECKS, home.root() / "shots"),
              home.root() / "output.txt");
  ASSERT_TRUE(app.started());
  auto status = app.wait(120s);
  auto log = read_file(home.log());
  auto lines = check_lines(log);
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  SCOPED_TRACE(all);
  ASSERT_TRUE(status) << "still running; output:\n" << read_file(home.root() / "output.txt");
  EXPECT_EQ(*status, 0) << read_file(home.root() / "output.txt");

  EXPECT_TRUE(has_line(lines, "main page-shown true"));
  EXPECT_TRUE(has_line(lines, "main translations resolved {}"));
  EXPECT_TRUE(has_line(lines, "main plugins shape-deep-blocks,shape-reexported-alloc,shape-reexported-export"));
  EXPECT_TRUE(has_line(lines, "main quitting"));
  for (const char* why : {
           "[plugin:shape-deep-blocks] Translation failed: failed to instantiate plugin: function 1 nests blocks more "
           "than 10000 deep",
           "[plugin:shape-reexported-alloc] Translation failed: failed to load module: the export `alloc` is the "
           "imported function `wasi_snapshot_preview1::fd_close`",
           "[plugin:shape-reexported-export] Translation failed: failed to load module: the export `get_translations` "
           "is the imported function `corvane::encrypt`",
       })
    EXPECT_NE(log.find(why), std::string::npos) << why << "\n" << log;
}

// SIGTERM (logout, shutdown, `kill`) during a save point, a local backup and
// a cloud backup ends the application as "Cancel and quit" does: each run is
// held as it opens a project file the test holds a lease on, the signal
// comes then, and the file is let go once the application is quitting. The
// pages hear the exiting event, the runs are cancelled and recorded, and no
// temporary file, work folder or staged save point is left.
TEST(ShellGui, SigtermEndsTheApplicationAsCancelAndQuitDoes) {
  for (std::string kind : {"savepoint", "local", "cloud"}) {
    SCOPED_TRACE(kind);
    Home home;
    const fs::path project = home.root() / "Book";
    const fs::path archive = home.root() / "backups" / "Book.corvane";
    const fs::path go = home.root() / "go";
    corvane::testkit::write_dated_file(project / "notes.txt", 100, 1);
    corvane::testkit::write_dated_file(project / "cover.bin", 1 << 20, 2);
    nlohmann::json road{{"kind", kind},
                        {"project", project.string()},
                        {"archive", archive.string()},
                        {"zip", CORVANE_GUI_FOLDER_TARGET_ZIP},
                        {"go", go.string()}};
    const fs::path script = home.root() / "signal_checks.js";
    std::ofstream(script) << "window.__CORVANE_SIGNAL_ROAD__ = " << road.dump() << ";\n" << read_file(CORVANE_GUI_SIGNAL_CHECKS);
    auto env = home.environment(script.string(), home.root() / "shots");
    env.push_back("TMPDIR=" + home.root().string());
    Process app(CORVANE_GUI_PROGRAM, env, home.root() / "output.txt");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_for_check(app, home.log(), "main set-up", 150s)) << read_file(home.root() / "output.txt");
    const fs::path held_path = kind == "savepoint" ? project / "draft.bin" : project / "cover.bin";
    if (kind == "savepoint") corvane::testkit::write_dated_file(held_path, 1 << 20, 3);
    corvane::testkit::LeasedFile held(held_path);
    std::ofstream(go).flush();
    // The run reaches the file; no deadline but the application's own end.
    while (!held.opened_elsewhere() && !app.wait(0ms)) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(held.opened_elsewhere()) << read_file(home.root() / "output.txt");
    if (kind == "local") ASSERT_TRUE(fs::exists(home.root() / "backups" / "Book.corvane.tmp"));
    // The file is let go once the quit began and the engine runs of that
    // moment (one may be the reader held) were stopped.
    const auto engine_runs = corvane::testkit::children_of(app.pid(), "zarn");
    app.signal(SIGTERM);
    ASSERT_TRUE(wait_for_text(app, home.log(), "quitting on a signal", 60s)) << read_file(home.root() / "output.txt");
    for (pid_t child : engine_runs)
      while (!corvane::testkit::has_ended(child, app.pid())) std::this_thread::sleep_for(5ms);
    held.release();
    auto status = app.wait(60s);
    ASSERT_TRUE(status) << "still running; output:\n" << read_file(home.root() / "output.txt");
    EXPECT_EQ(*status, 0) << read_file(home.root() / "output.txt");
    auto lines = check_lines(read_file(home.log()));
    EXPECT_TRUE(has_line(lines, "main exiting"));

    // Nothing temporary is left: no archive being written, no upload work
    // folder, nothing in the project's own temporary folder.
    const std::string mark = fmt::format("-{}-", app.pid());
    for (const auto& entry : fs::directory_iterator(home.root()))
      EXPECT_EQ(entry.path().filename().string().find(mark), std::string::npos) << entry.path();
    EXPECT_FALSE(fs::exists(home.root() / "backups" / "Book.corvane.tmp"));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(project / ".corvane" / "tmp") || fs::is_empty(project / ".corvane" / "tmp", ec));
    if (kind != "savepoint") {
      auto history = nlohmann::json::parse(read_file(home.data() / "backup-history.json"), nullptr, false);
      ASSERT_TRUE(history.is_object()) << read_file(home.data() / "backup-history.json");
      auto entry = history["entries"].back();
      EXPECT_EQ(entry.value("kind", ""), kind == "local" ? "local_archive" : "cloud") << entry;
      EXPECT_TRUE(entry.value("error", "").starts_with("backupCancelled::")) << entry;
      continue;
    }
    // The save point took back what it staged: the history is as it was,
    // the new file still waits to be saved.
    const fs::path questions = home.root() / "questions.txt";
    std::ofstream(questions) << nlohmann::json{{"cmd", "register_project"}, {"args", {{"path", project.string()}}}}.dump() << "\n"
                             << nlohmann::json{{"cmd", "get_history"}, {"args", {{"projectPath", project.string()}, {"after", nullptr}, {"limit", 10}}}}.dump() << "\n"
                             << nlohmann::json{{"cmd", "get_status"}, {"args", {{"projectPath", project.string()}}}}.dump() << "\n";
    Process after(CORVANE_IPC_PROGRAM, home.environment(false), home.root() / "after.txt", questions);
    ASSERT_EQ(after.wait(60s), 0) << read_file(home.root() / "after.txt");
    std::vector<nlohmann::json> answers;
    std::istringstream printed(read_file(home.root() / "after.txt"));
    for (std::string line; std::getline(printed, line);)
      if (auto parsed = nlohmann::json::parse(line, nullptr, false); parsed.is_object() && (parsed.contains("ok") || parsed.contains("error")))
        answers.push_back(parsed);
    ASSERT_EQ(answers.size(), 3u) << read_file(home.root() / "after.txt");
    ASSERT_EQ(answers[1]["ok"].size(), 1u) << answers[1];
    EXPECT_EQ(answers[1]["ok"][0].value("message", ""), "first");
    EXPECT_EQ(answers[2]["ok"], (nlohmann::json::array({{{"path", "draft.bin"}, {"kind", "added"}}}))) << answers[2];
  }
}

// The toolkit's folder picker, driven by keys: a path typed into its
// location field with Return chooses that folder, which is registered and
// alone gets a history; a typed path that names no folder makes none and
// leaves the picker open for the next one. The picker opens on its recent
// files, where the toolkit's own Return chooses nothing, and Alt-Home shows
// the home folder, where it would go into the typed folder instead; there a
// relative path is read inside the folder shown.
TEST(ShellGui, ReturnOnATypedPathChoosesThatFolderAndMakesNone) {
  struct Case {
    bool home_view;
    std::vector<std::string> nowhere;  // typed, each naming no folder
    std::string chosen;
    std::string tab;
    std::string history;  // the one history under the home afterwards
  };
  const std::vector<Case> cases{
      {false, {"~/Missing", "{home}/Book/Chapter/Later"}, "{home}/Book/Chapter", "Chapter", "Book/Chapter/.zarn"},
      {true, {"Book/Later", "~/Missing"}, "Book", "Book", "Book/.zarn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    Home home;
    const fs::path book = home.root() / "Book";
    fs::create_directories(book / "Chapter");
    std::ofstream(book / "notes.txt") << "notes\n";
    auto typed = [&](std::string text) {
      if (text.starts_with("{home}")) text.replace(0, 6, home.root().string());
      return text;
    };
    // Where the picker reads a text, in the home folder when it is relative.
    auto place = [&](const std::string& text) {
      return text.starts_with("~/") ? home.root() / text.substr(2) : home.root() / typed(text);
    };
    corvane::guitest::Keyboard keys;
    ASSERT_EQ(keys.error(), "");
    corvane::guitest::Clipboard clipboard;
    ASSERT_EQ(clipboard.error(), "");

    const fs::path output = home.root() / "output.txt";
    Process app(CORVANE_GUI_PROGRAM, home.environment(CORVANE_GUI_PICKER_CHECKS, home.root() / "shots"), output);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(wait_for_check(app, home.log(), "main landing true", 150s)) << read_file(output);
    ASSERT_TRUE(keys.focus_window({"Choose a folder", "フォルダを選ぶ"}, 60s)) << read_file(output);
    keys.rest_pointer_aside();

    // The text goes in through the clipboard: keys typed one by one race the
    // field's completion of each folder name. Control-L shows the field (it
    // would hide it again once it has the focus); the field may take keys a
    // moment after it shows, so the paste is asked for again until it is.
    if (c.home_view) {
      const std::string shown = "file-dialog folder " + home.root().string() + "\n";
      bool home_shown = false;
      for (auto deadline = std::chrono::steady_clock::now() + 60s;
           !home_shown && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        keys.press("Home", false, true);
        home_shown = read_file(output).find(shown) != std::string::npos;
      }
      ASSERT_TRUE(home_shown) << read_file(output);
    }
    keys.press("l", true);
    auto enter = [&](const std::string& text) {
      clipboard.set_text(text);
      for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        const int served = clipboard.served();
        keys.press("a", true);
        keys.press("v", true);
        if (clipboard.wait_served(served, 5s)) {
          keys.press("Return");
          return true;
        }
      }
      return false;
    };
    // Each answered paste shows the picker was still open after the Return before it.
    for (const auto& text : c.nowhere) ASSERT_TRUE(enter(typed(text))) << text << "\n" << read_file(output);
    ASSERT_TRUE(enter(typed(c.chosen))) << read_file(output);
    ASSERT_TRUE(wait_for_check(app, home.log(), "main project-tab " + c.tab, 60s)) << read_file(output);

    std::vector<std::string> tabs;
    for (const auto& line : check_lines(read_file(home.log())))
      if (line.starts_with("main project-tab ")) tabs.push_back(line.substr(17));
    EXPECT_EQ(tabs, std::vector<std::string>{c.tab});
    std::vector<std::string> histories;
    for (const auto& entry : fs::recursive_directory_iterator(home.root()))
      if (entry.path().filename() == ".zarn") histories.push_back(fs::relative(entry.path(), home.root()).string());
    EXPECT_EQ(histories, std::vector<std::string>{c.history});
    for (const auto& text : c.nowhere) EXPECT_FALSE(fs::exists(place(text))) << text;
    app.terminate();
    EXPECT_TRUE(app.wait(60s));
  }
}

TEST(ShellGui, SecondLaunchOnlyWakesTheFirst) {
  Home home;
  Process first(CORVANE_GUI_PROGRAM, home.environment(false), home.root() / "first.txt");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(wait_for_file(home.data() / "settings.json", 30s)) << read_file(home.root() / "first.txt");
  std::this_thread::sleep_for(1500ms);
  auto stamp = fs::last_write_time(home.data() / "settings.json");
  auto bytes = read_file(home.data() / "settings.json");

  Process second(CORVANE_GUI_PROGRAM, home.environment(false), home.root() / "second.txt");
  auto second_status = second.wait(30s);
  ASSERT_TRUE(second_status) << "the second launch kept running";
  EXPECT_EQ(*second_status, 0) << read_file(home.root() / "second.txt");
  EXPECT_EQ(fs::last_write_time(home.data() / "settings.json"), stamp);
  EXPECT_EQ(read_file(home.data() / "settings.json"), bytes);
  EXPECT_FALSE(first.wait(0ms)) << "the first instance ended";

  // The headless runner refuses the data folder the application holds.
  Process runner(CORVANE_IPC_PROGRAM, home.environment(false), home.root() / "runner.txt");
  auto runner_status = runner.wait(30s);
  ASSERT_TRUE(runner_status);
  EXPECT_EQ(*runner_status, 1);
  EXPECT_NE(read_file(home.root() / "runner.txt").find("instanceRunning::"), std::string::npos);

  first.terminate();
  EXPECT_TRUE(first.wait(20s));
}

}  // namespace
