/*
 * Checks the deletion of a project's history, from the command down to the files left on disk. A
 * deletion stops the folder watch, moves `.zarn` and `.corvane` to staged names inside the
 * project, commits a record in the settings file and then removes the staged copies. The tests
 * break in through the options, at a rename or right after the commit, and then compare the
 * folder, the settings, the registered project and the recorded watcher calls. Recovery at the
 * next start goes by the record: a committed one is finished, an uncommitted one is only reported.
 */
#include "core/settings_accessors.hpp"
#include "core/settings_file.hpp"
#include "error_of.hpp"
#include "zarn_client/history_deletion.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/open_projects.hpp"

#include "zarn_engine_fixture.hpp"

#include <csignal>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lists one level only. A directory iterator gives no fixed order, so the names are sorted to
// compare with literals: `.corvane`, `.zarn`, `a.txt`.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An open project with both managed folders, and watcher hooks that record
// what the deletion asks of them.
class HistoryDeletionTest : public testkit::EngineProjectTest {
 protected:
  // Both managed folders and the saved path list must exist before a test starts, or the later
  // checks that they are gone would pass without proving anything.
  void SetUp() override {
    EngineProjectTest::SetUp();
    if (IsSkipped()) return;
    saved_hooks_ = engine_client_hooks();
    engine_client_hooks().start_folder_watcher = [this](App&, const std::string& path) { note("start " + path); };
    engine_client_hooks().stop_folder_watcher = [this](App&, const std::string& path) { note("stop " + path); };
    write("a.txt", "kept");
    open_project();
    write(".corvane/settings.json", "{}");
    save_open_project_paths(*client_, settings_->path());
  }
  void TearDown() override {
    // The hooks are shared by the whole process and the recording ones capture this fixture, so
    // leaving them in place would keep a pointer to a destroyed object. A skipped test saved
    // nothing and so must restore nothing.
    if (!IsSkipped()) engine_client_hooks() = saved_hooks_;
    EngineProjectTest::TearDown();
  }

  void note(const std::string& call) {
    std::lock_guard lock(watch_calls_lock_);
    watch_calls_.push_back(call);
  }
  // Hands out a copy made under the lock, so a comparison never reads the list while a hook is
  // adding to it.
  std::vector<std::string> watch_calls() {
    std::lock_guard lock(watch_calls_lock_);
    return watch_calls_;
  }

  ErrorOr<HistoryDeletionOutcome> remove_history(const HistoryDeletionOptions& options = {}) {
    return delete_project_history(*app_, *client_, project_, options);
  }

  // A rename that fails for one managed folder and works for the rest.
  static HistoryDeletionOptions failing_rename_of(std::string name, std::function<void()> before_failing = {}) {
    HistoryDeletionOptions options;
    // Matches the last part of the source path, so only a move away from a folder of that name
    // fails. Errors are returned, not thrown, and an untouched `ec` means success.
    options.rename = [name, before_failing](const fs::path& from, const fs::path& to) {
      std::error_code ec;
      if (from.filename() == name) {
        if (before_failing) before_failing();
        return std::make_error_code(std::errc::device_or_resource_busy);
      }
      fs::rename(from, to, ec);
      return ec;
    };
    return options;
  }

  std::vector<std::pair<std::string, json>> closed_events() {
    std::vector<std::pair<std::string, json>> closed;
    for (const auto& event : events_->all())
      if (event.first == "corvane://project-closed") closed.push_back(event);
    return closed;
  }

  // Deletion records hold canonical paths, so staged paths and recovery warnings are built from
  // this form and not from `project_`.
  fs::path canonical() const { return fs::canonical(project_); }

  EngineClientHooks saved_hooks_;
  std::mutex watch_calls_lock_;
  std::vector<std::string> watch_calls_;
};

TEST_F(HistoryDeletionTest, RemovesBothManagedFoldersAndClosesTheProject) {
  auto outcome = call("delete_project_history_and_close", {{"projectPath", project_}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (json{{"cleanupWarning", nullptr}}));
  // Compares the whole content of the folder, so a leftover under any staged name would show up
  // too.
  EXPECT_EQ(names_in(project_), std::vector<std::string>{"a.txt"}) << "no .zarn, no .corvane, nothing staged";
  EXPECT_EQ(testkit::error_of(lookup_open_project(*client_, project_)), "noProject::no project registered");
  auto settings = load_app_settings(settings_->path());
  EXPECT_TRUE(settings.history_deletions.empty());
  EXPECT_TRUE(settings.open_project_paths.empty());
  EXPECT_EQ(closed_events(), (std::vector<std::pair<std::string, json>>{{"corvane://project-closed", json(project_)}}));
  EXPECT_EQ(watch_calls(), std::vector<std::string>{"stop " + project_});
  // A history that had survived would be opened again with `newly_initialized` false.
  auto reopened = open_folder_as_project(*client_, project_);
  EXPECT_TRUE(reopened && reopened->newly_initialized) << "the folder is free for a new history";
}

// With nothing to move, the deletion still has to run through to the closing and must not take the
// missing folders for an error.
TEST_F(HistoryDeletionTest, FolderWithoutManagedFoldersStillCloses) {
  fs::remove_all(fs::path(project_) / ".zarn");
  fs::remove_all(fs::path(project_) / ".corvane");
  auto outcome = remove_history();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->cleanup_warning);
  EXPECT_FALSE(lookup_open_project(*client_, project_));
}

TEST_F(HistoryDeletionTest, FailedRenameRollsBackAndKeepsTheProjectOpen) {
  // The two turns differ in what must be undone: `.zarn` moves first, so its failure leaves
  // nothing staged, while a failure of `.corvane` means `.zarn` has to be moved back.
  for (std::string failing : {".zarn", ".corvane"}) {
    SCOPED_TRACE(failing);
    auto outcome = remove_history(failing_rename_of(failing));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "historyDeleteFailed::failed to prepare managed data for deletion: " +
                                   std::make_error_code(std::errc::device_or_resource_busy).message());
    EXPECT_EQ(names_in(project_), (std::vector<std::string>{".corvane", ".zarn", "a.txt"}));
    EXPECT_TRUE(load_app_settings(settings_->path()).history_deletions.empty()) << "the record went again";
    EXPECT_TRUE(lookup_open_project(*client_, project_)) << "open and not closing";
    EXPECT_EQ(watch_calls(), (std::vector<std::string>{"stop " + project_, "start " + project_}));
    EXPECT_TRUE(call("get_status", {{"projectPath", project_}})) << "the history still works";
    EXPECT_TRUE(closed_events().empty());
    // Both turns share one fixture; without this the second would see four calls instead of two.
    watch_calls_.clear();
  }
}

TEST_F(HistoryDeletionTest, FailedRollbackClosesAndLeavesTheRecordForTheNextStart) {
  // The order matters here: `.zarn` is already staged when the move of `.corvane` fails, and the
  // callback then puts an empty folder in its old place. POSIX lets a directory be renamed over an
  // empty one, so the expected warning depends on the rollback refusing an occupied place.
  auto zarn = fs::path(project_) / ".zarn";
  // Something takes the place of `.zarn` while `.corvane` refuses to move.
  auto outcome = remove_history(failing_rename_of(".corvane", [&] { fs::create_directory(zarn); }));
  // The call counts as a success because the project does get closed; the trouble is told only
  // through the warning.
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->cleanup_warning,
            fmt::format("historyDeleteRollbackFailed::{}\n{}", project_, settings_->path().string()));
  EXPECT_FALSE(lookup_open_project(*client_, project_));
  EXPECT_EQ(closed_events().size(), 1u);
  EXPECT_EQ(watch_calls(), std::vector<std::string>{"stop " + project_}) << "not watched again";
  auto records = load_history_deletions(settings_->path());
  ASSERT_EQ(records.size(), 1u);
  // Uncommitted means the staged folder may be the only copy of the history, so recovery must not
  // delete it.
  EXPECT_FALSE(records[0].committed);
  auto staged = staged_path(canonical(), ".zarn", records[0].id);
  EXPECT_TRUE(fs::is_directory(staged / "git")) << "the history waits, staged";
  // The path now holds an empty `.zarn`, and the remaining record keeps the project from being
  // opened on top of it.
  auto reopened = open_folder_as_project(*client_, project_);
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().text().starts_with("historyDeleteRecoveryRequired::")) << reopened.error();

  // The next start reports the record and moves nothing.
  auto warnings = recover_history_deletions(settings_->path());
  std::string project = canonical().string();
  // A single warning of three lines: the code with the project, the settings file, then the
  // underlying error, which carries the same code and project again.
  EXPECT_EQ(warnings, std::vector<std::string>{fmt::format("historyDeleteRecoveryRequired::{}\n{}\nhistoryDeleteRecoveryRequired::{}",
                                                           project, settings_->path().string(), project)});
  EXPECT_TRUE(fs::is_directory(staged / "git"));
  EXPECT_EQ(load_history_deletions(settings_->path()).size(), 1u);
  app_->manage(std::make_shared<HistoryDeletionWarnings>(HistoryDeletionWarnings{warnings}));
  // Asked twice to show that reading the warnings does not use them up.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("get_history_deletion_warnings", json::object()), json(warnings));
}

TEST_F(HistoryDeletionTest, KillAfterTheCommitIsFinishedAtTheNextStart) {
  HistoryDeletionOptions options;
  // SIGKILL cannot be caught and runs no destructors, so the child leaves behind only what had
  // reached the disk.
  options.after_commit = [] { ::raise(SIGKILL); };
  GTEST_FLAG_SET(death_test_style, "fast");  // the child works on this test's folders
  // The deletion runs in a forked child, so this process still has the project open in memory and
  // the checks below must read files.
  EXPECT_EXIT((void)remove_history(options), ::testing::KilledBySignal(SIGKILL), "");
  auto records = load_history_deletions(settings_->path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].committed);
  EXPECT_TRUE(load_app_settings(settings_->path()).open_project_paths.empty()) << "committed with the record";
  EXPECT_EQ(names_in(project_).size(), 3u) << "a.txt and the two staged folders";

  EXPECT_TRUE(recover_history_deletions(settings_->path()).empty());
  EXPECT_EQ(names_in(project_), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(load_history_deletions(settings_->path()).empty());
}

TEST_F(HistoryDeletionTest, RecoveryActsOnlyOnValidRecords) {
  auto identity = identify_project_directory(project_).value();
  auto project = identity.canonical;
  auto record = [&](std::string id) {
    // The final `true` marks the record as committed, which is what allows recovery to delete the
    // staged path it lists.
    return DeletionRecord{id, project, identity, {{project / ".zarn", staged_path(project, ".zarn", id)}}, true};
  };
  ASSERT_TRUE(write_deletion_record(settings_->path(), record("1.2.3")));  // staged copy already gone
  ASSERT_TRUE(write_deletion_record(settings_->path(), record("a/b")));
  // Gives the invalid record a real folder to point at; otherwise "nothing deleted" would hold
  // even if recovery had followed it.
  fs::create_directories(staged_path(project, ".zarn", "a/b"));
  auto warnings = recover_history_deletions(settings_->path());
  EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(
                          "historyDeleteRecoveryRequired::{}\n{}\nhistoryDeleteRecoveryRequired::invalid deletion record",
                          project.string(), settings_->path().string())});
  EXPECT_TRUE(fs::is_directory(staged_path(project, ".zarn", "a/b"))) << "nothing deleted";
  // Two records were written: the one with id `1.2.3` counts as finished and is dropped, the
  // refused one stays.
  auto left = load_history_deletions(settings_->path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "a/b");
}

TEST_F(HistoryDeletionTest, ReplacedFolderIsRefusedAndStaysOpen) {
  auto moved = dir_ / "moved";
  fs::rename(project_, moved);
  // The old path still leads to the same directory, but through a link, which is refused even
  // though the content is right.
  fs::create_directory_symlink(moved, project_);
  EXPECT_EQ(testkit::error_of(remove_history()), "historyDeleteFailed::project folder is no longer a normal directory");
  fs::remove(project_);
  // The copy has equal content but is a different directory from the one that was opened. Renaming
  // the original back, further down, keeps its identity, and the deletion is accepted.
  fs::copy(moved, project_, fs::copy_options::recursive);
  EXPECT_EQ(testkit::error_of(remove_history()), "historyDeleteFailed::project folder changed after it was opened");
  EXPECT_TRUE(lookup_open_project(*client_, project_));
  EXPECT_TRUE(load_history_deletions(settings_->path()).empty());
  EXPECT_TRUE(fs::is_directory(moved / ".zarn"));
  fs::remove_all(project_);
  fs::rename(moved, project_);
  EXPECT_EQ(remove_history().value().cleanup_warning, std::nullopt) << "moved away and back is the same folder";
}

TEST_F(HistoryDeletionTest, SecondDeletionMeanwhileIsRefused) {
  std::optional<ErrorOr<HistoryDeletionOutcome>> second;
  HistoryDeletionOptions options;
  options.rename = [&](const fs::path& from, const fs::path& to) {
    // Runs the second deletion from inside the first, while that one is between its steps. The
    // check on `second` limits this to the first rename, and the inner call uses default options,
    // so it cannot come back here.
    if (!second) second = remove_history();
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ASSERT_TRUE(remove_history(options));
  // Fails if the rename hook was never reached, in which case nothing was tested.
  ASSERT_TRUE(second);
  EXPECT_EQ(testkit::error_of(*second), "noProject::project is closing");
}

}  // namespace
}  // namespace corvane
