#include "zarn_client/status.hpp"
#include "zarn_client/watcher.hpp"

#include "core/project_identity.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/inotify.h>
#include <thread>

namespace corvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;

TEST(ChangeBatch, KeepsOrderedDistinctPathsUpToTheCaps) {
  ChangeBatch batch;
  batch.add("b");
  batch.add("a");
  batch.add("b");
  EXPECT_EQ(std::vector<std::string>(batch.paths().begin(), batch.paths().end()), (std::vector<std::string>{"a", "b"}));
  for (int i = 0; i < 98; ++i) batch.add(fmt::format("f{}", i));
  EXPECT_EQ(batch.paths().size(), 100u);
  EXPECT_FALSE(batch.full_scan());
  batch.add("one-too-many");
  EXPECT_TRUE(batch.full_scan());
  EXPECT_TRUE(batch.paths().empty());
  batch.add("later");
  EXPECT_TRUE(batch.paths().empty());
}

TEST(ChangeBatch, CountsBytesWithOnePerPath) {
  ChangeBatch batch;
  for (int i = 0; i < 40; ++i) batch.add(fmt::format("{:0399}", i));  // 40 x 400 = 16000
  EXPECT_FALSE(batch.full_scan());
  batch.add("x");  // 16002
  EXPECT_TRUE(batch.full_scan());
}

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

void write_file(const fs::path& path, std::string_view text = "x") { std::ofstream(path) << text; }

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 4000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A project open in a client whose engine is a script that logs each run.
class Watching : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path project = dir / "project";
  fs::path engine = dir / "zarn";
  fs::path engine_log = dir / "engine.log";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Settings> settings = std::make_shared<Settings>(dir / "settings.json");
  std::unique_ptr<App> app;
  std::shared_ptr<ZarnClient> client;
  ProjectHandlePtr handle;
  std::shared_ptr<WatcherState> watcher;
  std::atomic<bool> refuse_blocked{false};

  void SetUp() override {
    fs::create_directory(project);
    set_engine_status(0);
    app = std::make_unique<App>(AppPaths{dir / "data", dir / "logs"}, sink);
    client = std::make_shared<ZarnClient>(engine, settings);
    app->manage(client);
  }
  void TearDown() override { watcher.reset(); }

  void set_engine_status(int status) {
    std::ofstream(engine) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << engine_log.string() << "'\n"
                          << (status ? "echo '[Error] Failed: broken' >&2\n" : "") << "exit " << status << "\n";
    fs::permissions(engine, fs::perms::owner_all);
  }

  void open_and_watch(const std::string& path, WatcherOptions options = fast_options()) {
    handle = shared_project_handle(*client, path);
    client->open_projects.push_back({path, identify_project_directory(path).value(), handle});
    watcher = std::make_shared<WatcherState>(*app, settings, std::move(options));
    ASSERT_TRUE(start_folder_watcher(*watcher, path));
    // The full scan that a started watch owes has run: from here on the
    // watch's reports are what the status learns.
    ASSERT_TRUE(handle->needs_full_scan.load());
    handle->needs_full_scan.store(false);
  }

  static WatcherOptions fast_options() { return {.repair_interval = 200ms}; }

  std::vector<std::string> engine_runs() {
    std::ifstream in(engine_log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t changed_events() {
    std::size_t count = 0;
    for (const auto& [name, payload] : sink->events()) count += name == "corvane://changed";
    return count;
  }
  void expect_one_report_then_quiet() {
    ASSERT_TRUE(eventually([&] { return changed_events() >= 1; }));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(changed_events(), 1u);
  }
};

TEST_F(Watching, OneFileSavedTwiceGivesOneDirtyRunAndOneEvent) {
  open_and_watch(project.string());
  write_file(project / "a.txt", "one");
  write_file(project / "a.txt", "two");
  expect_one_report_then_quiet();
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty a.txt --offline"});
  EXPECT_EQ(sink->events().at(0).second, nlohmann::json(project.string()));
}

// The engine is told the names on disk: a backslash is no separator here, and
// bytes outside UTF-8 are not replaced.
TEST_F(Watching, NamesReachTheEngineByteForByte) {
  open_and_watch(project.string());
  write_file(project / "a\\b.txt");
  write_file(project / "bad\xff.txt");
  expect_one_report_then_quiet();
  auto runs = engine_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find(" a\\b.txt"), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" bad\xff.txt"), std::string::npos) << runs[0];
}

TEST_F(Watching, ANoticeWithinTheWindowJoinsTheBatchAndALaterOneStartsAnother) {
  open_and_watch(project.string());
  write_file(project / "a.txt");
  std::this_thread::sleep_for(500ms);
  write_file(project / "b.txt");
  ASSERT_TRUE(eventually([&] { return changed_events() == 1; }));
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty a.txt b.txt --offline"});
  write_file(project / "c.txt");
  ASSERT_TRUE(eventually([&] { return changed_events() == 2; }));
  EXPECT_EQ(engine_runs().back(), "dirty c.txt --offline");
}

TEST_F(Watching, MoreThanAHundredFilesAskForAFullScan) {
  open_and_watch(project.string());
  for (int i = 0; i < 101; ++i) write_file(project / fmt::format("f{}", i));
  expect_one_report_then_quiet();
  EXPECT_TRUE(engine_runs().empty());
  EXPECT_TRUE(handle->needs_full_scan.load());
}

TEST_F(Watching, ANewSubfolderIsWatchedAndItsFirstFilesAreSeen) {
  open_and_watch(project.string());
  fs::create_directories(project / "sub" / "deeper");
  write_file(project / "sub" / "x");
  write_file(project / "sub" / "deeper" / "y");
  ASSERT_TRUE(eventually([&] { return changed_events() == 1; }));
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty sub sub/deeper sub/deeper/y sub/x --offline"});
  write_file(project / "sub" / "deeper" / "z");
  ASSERT_TRUE(eventually([&] { return changed_events() == 2; }));
  EXPECT_EQ(engine_runs().back(), "dirty sub/deeper/z --offline");
}

TEST_F(Watching, ManagedFoldersExcludedFilesAndFolderAttributesAreIgnored) {
  fs::create_directories(project / ".corvane" / "tmp");
  fs::create_directories(project / ".zarn");
  fs::create_directories(project / "folder");
  open_and_watch(project.string());
  write_file(project / ".corvane" / "tmp" / "a");
  write_file(project / ".zarn" / "b");
  write_file(project / "scratch.tmp");  // excluded by the default patterns
  fs::permissions(project / "folder", fs::perms::owner_all | fs::perms::group_read);
  write_file(project / "kept.txt");
  expect_one_report_then_quiet();
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty kept.txt --offline"});
}

TEST_F(Watching, AFolderReachedThroughALinkReportsPathsInsideIt) {
  fs::create_directory_symlink(project, dir / "link");
  open_and_watch((dir / "link").string());
  write_file(project / "through.txt");
  ASSERT_TRUE(eventually([&] { return changed_events() == 1; }));
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty through.txt --offline"});
  EXPECT_EQ(sink->events().at(0).second, nlohmann::json((dir / "link").string()));
}

TEST_F(Watching, StoppingDuringAPendingBatchDropsIt) {
  open_and_watch(project.string());
  write_file(project / "a.txt");
  std::this_thread::sleep_for(100ms);
  stop_folder_watcher(*watcher, project.string());
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_TRUE(engine_runs().empty());
  EXPECT_FALSE(watch_is_whole(*watcher, project.string()));
}

TEST_F(Watching, StartingAgainReplacesTheOldWatch) {
  open_and_watch(project.string());
  ASSERT_TRUE(start_folder_watcher(*watcher, project.string()));
  handle->needs_full_scan.store(false);  // the scan the new watch owes
  write_file(project / "a.txt");
  expect_one_report_then_quiet();
  EXPECT_EQ(engine_runs().size(), 1u);
}

TEST_F(Watching, AFailedDirtyRunAsksForAFullScanAndStillTellsThePage) {
  set_engine_status(1);
  open_and_watch(project.string());
  write_file(project / "a.txt");
  ASSERT_TRUE(eventually([&] { return changed_events() == 1; }));
  EXPECT_EQ(engine_runs().size(), 1u);
  EXPECT_TRUE(handle->needs_full_scan.load());
}

TEST_F(Watching, AFolderGoneOrNotAFolderCannotBeWatched) {
  watcher = std::make_shared<WatcherState>(*app, settings);
  EXPECT_EQ(error_code(testkit::error_of(start_folder_watcher(*watcher, (dir / "missing").string()))), "watchFailed");
  write_file(dir / "plain");
  EXPECT_EQ(error_code(testkit::error_of(start_folder_watcher(*watcher, (dir / "plain").string()))), "watchFailed");
}

// A full watch table for one folder: full-scan mode until that folder can
// be watched, then its changes are reported again.
TEST_F(Watching, AWatchThatCannotBeAddedKeepsFullScansUntilRepaired) {
  fs::create_directory(project / "blocked");
  WatcherOptions options = fast_options();
  options.add_watch = [this](int fd, const char* path, std::uint32_t mask) {
    if (refuse_blocked.load() && std::string_view(path).ends_with("/blocked")) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, path, mask);
  };
  refuse_blocked = true;
  open_and_watch(project.string(), options);
  EXPECT_FALSE(watch_is_whole(*watcher, project.string()));
  ASSERT_TRUE(eventually([&] { return changed_events() == 1; }));
  EXPECT_TRUE(handle->needs_full_scan.load());
  handle->needs_full_scan.store(false);  // a status read a full scan meanwhile
  ASSERT_TRUE(eventually([&] { return handle->needs_full_scan.load(); })) << "still in full-scan mode";

  refuse_blocked = false;
  ASSERT_TRUE(eventually([&] { return watch_is_whole(*watcher, project.string()); }));
  ASSERT_TRUE(eventually([&] { return changed_events() == 2; }));
  handle->needs_full_scan.store(false);
  write_file(project / "blocked" / "seen");
  ASSERT_TRUE(eventually([&] { return changed_events() == 3; }));
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty blocked/seen --offline"});
}

TEST_F(Watching, ALostProjectFolderWatchIsRestoredWhenTheFolderReturns) {
  open_and_watch(project.string());
  fs::rename(project, dir / "away");
  ASSERT_TRUE(eventually([&] { return !watch_is_whole(*watcher, project.string()); }));
  ASSERT_TRUE(eventually([&] { return handle->needs_full_scan.load(); }));
  write_file(dir / "away" / "unseen");
  fs::rename(dir / "away", project);
  ASSERT_TRUE(eventually([&] { return watch_is_whole(*watcher, project.string()); }));
  ASSERT_TRUE(eventually([&] { return changed_events() >= 1; }));
  std::this_thread::sleep_for(1000ms);
  const auto before = changed_events();
  handle->needs_full_scan.store(false);
  write_file(project / "back.txt");
  ASSERT_TRUE(eventually([&] { return changed_events() == before + 1; }));
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty back.txt --offline"});
}

TEST_F(Watching, MarkingPathsDirtyRunsOnlyForAnOpenProjectWithoutAPendingFullScan) {
  handle = shared_project_handle(*client, project.string());
  client->open_projects.push_back({project.string(), identify_project_directory(project).value(), handle});
  mark_paths_dirty(*client, "elsewhere", {"a"});
  mark_paths_dirty(*client, project.string(), {});
  handle->needs_full_scan.store(true);
  mark_paths_dirty(*client, project.string(), {"a"});
  EXPECT_TRUE(engine_runs().empty());
  handle->needs_full_scan.store(false);
  mark_paths_dirty(*client, project.string(), {"b", "a b"});
  EXPECT_EQ(engine_runs(), std::vector<std::string>{"dirty b a b --offline"});
  handle->closing.store(true);
  mark_paths_dirty(*client, project.string(), {"c"});
  EXPECT_EQ(engine_runs().size(), 1u);
}

}  // namespace
}  // namespace corvane
