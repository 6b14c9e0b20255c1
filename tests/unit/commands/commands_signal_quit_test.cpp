// SIGTERM (the session ending, `kill`) and SIGINT end the headless runner as
// "Cancel and quit" ends the application: the work under way is asked to
// stop and leaves nothing behind. Each run is held at a known moment (it
// opens a project file that the test holds a lease on), the signal comes
// then, and the file is let go once the runner has started quitting.

#include "child_processes.hpp"
#include "dated_file.hpp"
#include "ipc_session_fixture.hpp"
#include "killable_runner.hpp"
#include "leased_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::KillableRunner;
using testkit::LeasedFile;

class SignalQuitTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home / "data" / "app.corvane.desktop"; }
  fs::path log_file() const { return home / "state" / "app.corvane.desktop" / "Corvane.log"; }
  std::vector<std::string> env() const { return testkit::ipc_environment(home); }

  // A project with one save point and a backup key.
  void prepare(KillableRunner& runner) {
    testkit::write_dated_file(project / "notes.txt", 100, 1);
    testkit::write_dated_file(project / "cover.bin", 1 << 20, 2);
    ASSERT_TRUE(runner.call("register_project", {{"path", project.string()}}).contains("ok"));
    json saved = runner.call("create_savepoint", {{"projectPath", project.string()}, {"message", "first"}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    ASSERT_TRUE(runner.call("create_managed_backup_key", {{"passphrase", "pw"}, {"replace", false}}).contains("ok"));
  }

  bool quit_began() const {
    std::ifstream in(log_file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("quitting on a signal") != std::string::npos;
  }

  // Signals the runner at the held moment, lets the file go once the runner
  // is quitting and the engine runs it had then (one may be the reader held)
  // have ended, and answers its exit status.
  int signal_and_wait(KillableRunner& runner, LeasedFile& held, int number) {
    const auto engine_runs = testkit::children_of(runner.pid(), "zarn");
    runner.signal(number);
    // Bounded by the runner itself: it stops its engine runs at once, and
    // ends on its own at the latest when its patience has run out.
    auto stopped = [&] {
      return quit_began() && std::ranges::all_of(engine_runs, [&](pid_t child) { return testkit::has_ended(child, runner.pid()); });
    };
    while (!stopped() && !runner.ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(quit_began()) << "the runner ended without its orderly quit";
    held.release();
    return runner.wait_for_end();
  }

  // Whatever a run of the process left in the temporary folder and in the
  // project's own temporary folder.
  std::vector<std::string> temporary_items(pid_t pid) const {
    std::vector<std::string> out;
    const std::string mark = fmt::format("-{}-", pid);
    for (const auto& entry : fs::directory_iterator(home.path()))
      if (auto name = entry.path().filename().string(); name.starts_with("corvane-") && name.find(mark) != std::string::npos)
        out.push_back(name);
    std::error_code ec;
    for (fs::directory_iterator it(project / ".corvane" / "tmp", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }

  json last_history_entry() const {
    std::ifstream in(data_dir() / "backup-history.json");
    json history = json::parse(in, nullptr, false);
    if (!history.is_object() || !history.contains("entries") || history["entries"].empty()) return json();
    return history["entries"].back();
  }

  testkit::TempDir home;
  fs::path project = home / "projects" / "Book";
};

TEST_F(SignalQuitTest, ALocalBackupIsCancelledRecordedAndItsTemporaryFileRemoved) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::remove_all(home / "data");
    fs::remove_all(project);
    const fs::path archive = home / "backups" / "Book.corvane";
    const fs::path temporary = home / "backups" / "Book.corvane.tmp";
    KillableRunner runner(env());
    prepare(runner);
    LeasedFile held(project / "cover.bin");
    runner.send("backup_project_encrypted",
                {{"projectPath", project.string()}, {"destination", archive.string()}, {"passphrase", ""}});
    ASSERT_TRUE(runner.wait_until([&] { return held.opened_elsewhere(); }))
        << "the backup never read the file, or ended first: " << json(runner.answers());
    ASSERT_TRUE(fs::exists(temporary)) << "the backup was not writing its archive yet";
    pid_t pid = runner.pid();
    EXPECT_EQ(signal_and_wait(runner, held, number), 0);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(temporary_items(pid), std::vector<std::string>{});
    json entry = last_history_entry();
    EXPECT_EQ(entry.value("kind", ""), "local_archive") << entry;
    EXPECT_EQ(entry.value("error", ""), "backupCancelled::the local backup was cancelled before it finished") << entry;
  }
}

// A save point asked to stop takes back what it staged: afterwards the
// history is as it was and the change is still there to be saved.
TEST_F(SignalQuitTest, ASavePointIsCancelledAndLeavesTheHistoryAsItWas) {
  pid_t pid = -1;
  {
    KillableRunner runner(env());
    prepare(runner);
    testkit::write_dated_file(project / "draft.bin", 1 << 20, 3);
    LeasedFile held(project / "draft.bin");
    runner.send("create_savepoint", {{"projectPath", project.string()}, {"message", "second"}});
    ASSERT_TRUE(runner.wait_until([&] { return held.opened_elsewhere(); }))
        << "the save point never read the file, or ended first: " << json(runner.answers());
    pid = runner.pid();
    EXPECT_EQ(signal_and_wait(runner, held, SIGTERM), 0);
  }
  EXPECT_EQ(temporary_items(pid), std::vector<std::string>{});
  testkit::IpcSession after("corvane-ipc-test", env());
  ASSERT_TRUE(after.call("register_project", {{"path", project.string()}}).contains("ok"));
  json history = after.call("get_history", {{"projectPath", project.string()}, {"after", nullptr}, {"limit", 10}});
  ASSERT_TRUE(history.contains("ok")) << history;
  ASSERT_EQ(history["ok"].size(), 1u) << history;
  EXPECT_EQ(history["ok"][0].value("message", ""), "first");
  json status = after.call("get_status", {{"projectPath", project.string()}});
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"], (json::array({{{"path", "draft.bin"}, {"kind", "added"}}}))) << status;
}

#ifdef CORVANE_FOLDER_TARGET_DIR
// A cloud backup cut by the signal: cancelled, recorded, its upload work
// folder gone before the process ends.
TEST_F(SignalQuitTest, ACloudBackupIsCancelledRecordedAndItsWorkFolderRemoved) {
  testkit::install_folder_target(data_dir() / "plugins", home / "folder-target.zip");
  KillableRunner runner(env());
  prepare(runner);
  ASSERT_TRUE(runner.call("authorize_backup_target_plugin", {{"pluginName", "folder-target"}}).contains("ok"));
  LeasedFile held(project / "cover.bin");
  runner.send("backup_project_to_plugin",
              {{"projectPath", project.string()}, {"pluginName", "folder-target"}, {"passphrase", ""}});
  ASSERT_TRUE(runner.wait_until([&] { return held.opened_elsewhere(); }))
      << "the backup never read the file, or ended first: " << json(runner.answers());
  pid_t pid = runner.pid();
  EXPECT_EQ(signal_and_wait(runner, held, SIGTERM), 0);
  EXPECT_EQ(temporary_items(pid), std::vector<std::string>{});
  json entry = last_history_entry();
  EXPECT_EQ(entry.value("kind", ""), "cloud") << entry;
  EXPECT_EQ(entry.value("error", ""), "backupCancelled::the cloud backup was cancelled before it finished") << entry;
}
#endif

// A signal while the runner waits for its next line ends it at once, in
// order, with nothing under way.
TEST_F(SignalQuitTest, AnIdleRunnerEndsInOrder) {
  KillableRunner runner(env());
  ASSERT_TRUE(runner.call("get_auto_savepoint_interval_minutes").contains("ok"));
  runner.signal(SIGTERM);
  EXPECT_EQ(runner.wait_for_end(), 0);
  EXPECT_TRUE(quit_began());
}

}  // namespace
}  // namespace corvane
