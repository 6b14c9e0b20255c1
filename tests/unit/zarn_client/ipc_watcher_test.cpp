// The folder watcher together with the engine client: edits reach the page
// as events through the headless runner, a broken watch keeps status reads
// off the quick path, and a save point's full scan lets the next read take it.

#include "zarn_client/hooks.hpp"
#include "zarn_client/pre_backup_savepoint.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"
#include "zarn_client/watcher.hpp"

#include "run_program.hpp"
#include "temp_dir.hpp"
#include "zarn_engine_fixture.hpp"
#include "error_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::built_program;
using testkit::count_runs;

// corvane-ipc with a live standard input, so the test can act between lines.
class InteractiveRunner {
 public:
  InteractiveRunner(std::string_view program, const std::vector<std::string>& env) {
    testkit::SpawnedRunner spawned = testkit::spawn_runner(program, env);
    pid_ = spawned.pid;
    in_ = spawned.input;
    out_ = spawned.output;
  }
  ~InteractiveRunner() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) testkit::expect_clean_exit(pid_);
    if (out_ >= 0) ::close(out_);
  }

  bool send(const json& line) {
    std::string text = line.dump() + "\n";
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next output line, or none after the time limit.
  std::optional<json> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd readable{out_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The next line that answers a command (events and dialogs are skipped).
  std::optional<json> answer() {
    while (auto line = next())
      if (line->contains("ok") || line->contains("error")) return line;
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(IpcWatcher, ExternalEditIsFollowedByAChangedEvent) {
  if (!fs::exists(built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
  testkit::TempDir home;
  auto project = home / "projects" / "Book";
  fs::create_directories(project);
  std::ofstream(project / "a.txt") << "first";
  InteractiveRunner runner("corvane-ipc",
                           {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                            "XDG_STATE_HOME=" + (home / "state").string(), "TMPDIR=" + home.path().string(),
                            "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(runner.send({{"cmd", "register_project"}, {"args", {{"path", project.string()}}}}));
  auto registered = runner.answer();
  ASSERT_TRUE(registered && registered->contains("ok")) << (registered ? registered->dump() : "no answer");

  std::ofstream(project / "a.txt", std::ios::app) << " edit";
  auto edited_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.send({{"wait_event", "corvane://changed"}, {"timeout_ms", 3000}}));
  std::optional<json> event;
  while (auto line = runner.next()) {
    ASSERT_FALSE(line->contains("timeout")) << "no corvane://changed within 3 s";
    if (line->value("event", "") == "corvane://changed") {
      event = line;
      break;
    }
  }
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], project.string());
  EXPECT_LT(std::chrono::steady_clock::now() - edited_at, std::chrono::milliseconds(2500)) << "within about a second";
}

// A watch whose sub-folder cannot be added (a full watch table) is not whole.
class WatchedStatusTest : public testkit::EngineProjectTest {
 protected:
  void SetUp() override {
    EngineProjectTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(fs::path(project_) / "sub");
    write("sub/b.txt", "b");
    open_project();
  }
  void TearDown() override {
    engine_client_hooks().watch_is_whole = {};
    if (watcher_) stop_folder_watcher(*watcher_, project_);
    EngineProjectTest::TearDown();
  }

  void watch(bool table_full) {
    WatcherOptions options;
    options.repair_interval = std::chrono::hours(1);
    options.add_watch = [table_full](int fd, const char* path, std::uint32_t mask) {
      if (table_full && std::string_view(path).ends_with("/sub")) {
        errno = ENOSPC;
        return -1;
      }
      return ::inotify_add_watch(fd, path, mask);
    };
    watcher_ = std::make_shared<WatcherState>(*app_, settings_, options);
    app_->manage(watcher_);
    install_watch_check(*app_);
    ASSERT_TRUE(start_folder_watcher(*watcher_, project_));
  }

  // The status runs of one read, and its answer.
  std::vector<std::vector<std::string>> read_runs(std::vector<ChangeEntry>& changes) {
    fs::remove(dir_ / "engine-log.jsonl");
    log_engine_runs();
    auto read = read_project_status(*client_, project_);
    EXPECT_TRUE(read) << read.error();
    if (read) changes = std::move(*read);
    return logged_runs();
  }

  // The status runs of a second read, after the first full scan.
  std::vector<std::vector<std::string>> second_read_runs() {
    EXPECT_TRUE(read_project_status(*client_, project_));
    std::vector<ChangeEntry> changes;
    return read_runs(changes);
  }

  std::shared_ptr<WatcherState> watcher_;
};

TEST_F(WatchedStatusTest, WholeWatchAllowsTheQuickRead) {
  watch(false);
  ASSERT_TRUE(watch_is_whole(*watcher_, project_));
  auto runs = second_read_runs();
  EXPECT_EQ(count_runs(runs, {"status", "--check-dirty"}), 1u);
  EXPECT_EQ(count_runs(runs, {"status", "--scan", "--reset"}), 0u);
}

TEST_F(WatchedStatusTest, BrokenWatchForcesFullScans) {
  watch(true);
  ASSERT_FALSE(watch_is_whole(*watcher_, project_));
  auto runs = second_read_runs();
  EXPECT_EQ(count_runs(runs, {"status", "--check-dirty"}), 0u);
  EXPECT_EQ(count_runs(runs, {"status", "--scan", "--reset"}), 1u);
}

TEST_F(WatchedStatusTest, ProjectWithoutAWatchIsScannedInFull) {
  watch(false);
  stop_folder_watcher(*watcher_, project_);
  auto runs = second_read_runs();
  EXPECT_EQ(count_runs(runs, {"status", "--scan", "--reset"}), 1u);
}

// What changed before a watch was in place was reported by nobody: the next
// status reads the whole folder, also when a running watch was replaced.
TEST_F(WatchedStatusTest, StartingAWatchOwesAFullScan) {
  watch(false);
  struct Case {
    std::string name;
    bool stopped_first;
  };
  for (const auto& c : std::vector<Case>{{"started after a stop", true}, {"started over a running one", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(read_project_status(*client_, project_));
    if (c.stopped_first) stop_folder_watcher(*watcher_, project_);
    const std::string unseen = (c.stopped_first ? "stopped" : "replaced") + std::string(".txt");
    write(unseen, "written before the watch");
    ASSERT_TRUE(start_folder_watcher(*watcher_, project_));

    std::vector<ChangeEntry> changes;
    auto runs = read_runs(changes);
    EXPECT_EQ(count_runs(runs, {"status", "--scan", "--reset"}), 1u);
    EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [&](const ChangeEntry& e) { return e.path == unseen; }));
  }
}

// A save point's own full scan read the whole folder under a whole watch:
// the status after it is the quick read, which still shows what the watch
// reports afterwards.
TEST_F(WatchedStatusTest, ASavePointsScanSparesTheNextFullScan) {
  watch(false);
  struct Case {
    std::string name;
    std::function<ErrorOr<void>()> save;
  };
  auto savepoint = [&](const std::string& note) -> ErrorOr<void> {
    TRY(make_savepoint(*client_, project_, note, std::nullopt));
    return {};
  };
  const std::vector<Case> cases{
      {"first save point", [&] { return savepoint("first"); }},
      {"later save point", [&] { return savepoint("later"); }},
      {"save point before a backup", [&] { return make_pre_backup_savepoint(*app_, *client_, project_, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name + ".txt", "to save");
    request_full_scan(*client_, project_);  // as at the start of a session
    auto saved = c.save();
    ASSERT_TRUE(saved) << saved.error();

    std::vector<ChangeEntry> changes;
    auto runs = read_runs(changes);
    EXPECT_EQ(count_runs(runs, {"status", "--scan", "--reset"}), 0u);
    EXPECT_EQ(count_runs(runs, {"status", "--check-dirty"}), 1u);
    EXPECT_TRUE(changes.empty());

    write("after.txt", c.name);
    mark_paths_dirty(*client_, project_, {"after.txt"});  // as the watch reports it
    read_runs(changes);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, "after.txt");
  }
}

// A save point whose scan failed read nothing: a full scan asked for before
// it is still owed.
TEST_F(WatchedStatusTest, AFailedSavePointScanLeavesTheFullScanOwed) {
  watch(false);
  write("a.txt", "a");
  ASSERT_TRUE(read_project_status(*client_, project_));
  request_full_scan(*client_, project_);  // a watch that lost notices meanwhile
  inject_faults({{{"argv", {"status", "--scan"}}, {"nth", 1}, {"stderr", "[Error] cannot read the folder\n"}, {"exit", 1}}});
  ASSERT_FALSE(make_savepoint(*client_, project_, "x", std::nullopt));

  std::vector<ChangeEntry> changes;
  auto runs = read_runs(changes);
  EXPECT_EQ(count_runs(runs, {"status", "--scan", "--reset"}), 1u);
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const ChangeEntry& e) { return e.path == "a.txt"; }));
}

}  // namespace
}  // namespace corvane
