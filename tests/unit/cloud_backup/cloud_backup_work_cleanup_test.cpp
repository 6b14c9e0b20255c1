// A finished run's work folders, let go after its answer: off the live list
// at once, so no preparation takes chunks from a folder being removed, and
// removed by a thread that quitting waits for, or right away when the
// application is already quitting.

#include "cloud_backup/work_cleanup.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::testkit {
namespace {

using namespace cloud_backup;
namespace fs = std::filesystem;

class WorkCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // A work record as a preparation leaves it: an upload folder with a
  // sealed chunk, on the live list, and a folder of the previous objects.
  CloudBackupWork prepared_work() {
    CloudBackupWork work;
    work.backup_id = "0123456789abcdef0123456789abcdef";
    work.work_folder = make_cloud_temp_dir("upload").value();
    fs::create_directories(work.snapshot_folder() / "chunks");
    std::ofstream(work.snapshot_folder() / "chunks" / (std::string(64, 'a') + ".bin")) << "sealed";
    push_live_work_folder(work.work_folder.path());
    work.plan.previous_objects = make_cloud_temp_dir("previous").value();
    return work;
  }

  static bool live(const fs::path& folder) {
    auto folders = live_work_folders();
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
  }

  TempDir dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(WorkCleanup, FoldersLeaveTheLiveListAtOnceAndAreGoneOnceTheCleanUpEnds) {
  for (bool quitting : {false, true}) {
    BackgroundThreads threads;
    if (quitting) threads.quit(std::chrono::milliseconds(0));
    CloudBackupWork work = prepared_work();
    fs::path upload = work.work_folder.path(), previous = work.plan.previous_objects.path();
    ASSERT_TRUE(live(upload));
    drop_cloud_work_later(threads, std::move(work));
    EXPECT_FALSE(live(upload)) << quitting;
    // Quitting waits for the clean-up; when it had begun already, there was
    // no thread to wait for and the folders went before the call returned.
    EXPECT_TRUE(threads.quit(std::chrono::hours(1)).empty()) << quitting;
    EXPECT_FALSE(fs::exists(upload)) << quitting;
    EXPECT_FALSE(fs::exists(previous)) << quitting;
  }
}

TEST_F(WorkCleanup, AFailedRunsFoldersGoBeforeItAnswersAndAFinishedOnesStampsAreSaved) {
  struct Case {
    bool completed;
    bool stamps_saved;
  };
  for (Case c : {Case{true, true}, Case{false, false}}) {
    BackgroundThreads threads;
    std::optional<CloudBackupWork> work = prepared_work();
    fs::path stamps = dir_ / ("stamps-" + std::to_string(c.completed) + ".json");
    work->stamp_file = stamps;
    work->snapshot.manifest_fingerprint = std::string(64, 'f');
    fs::path upload = work->work_folder.path();
    finish_cloud_work(threads, work, c.completed);
    EXPECT_FALSE(work) << c.completed;
    EXPECT_FALSE(live(upload)) << c.completed;
    if (!c.completed) {
      EXPECT_FALSE(fs::exists(upload));
    }
    EXPECT_TRUE(threads.quit(std::chrono::hours(1)).empty());
    EXPECT_FALSE(fs::exists(upload)) << c.completed;
    EXPECT_EQ(fs::exists(stamps), c.stamps_saved) << c.completed;
  }
}

}  // namespace
}  // namespace corvane::testkit
