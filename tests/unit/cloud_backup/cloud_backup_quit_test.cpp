// "Cancel and quit" during an upload: the exit that follows the cancelled
// run must find its history entry written and its work folder removed,
// for the manual and the scheduled run alike.

#include "cloud_backup/due_runs.hpp"
#include "cloud_backup/manual_backup.hpp"
#include "cloud_backup/schedules.hpp"
#include "cloud_backup_upload_fixture.hpp"
#include "fake_desktop_shell.hpp"
#include "error_text.hpp"

#include <thread>

namespace corvane::testkit {
namespace {

using namespace cloud_backup;

constexpr std::uint64_t start_secs = 1'800'000'000;

// What the process would leave behind if it ended at the exit request.
struct ExitWitness : FakeShell {
  std::function<void()> at_exit;
  void exit_application() override {
    FakeShell::exit_application();
    if (at_exit) at_exit();
  }
};

class CloudBackupQuitTest : public CloudBackupRunTest {
 protected:
  void SetUp() override {
    CloudBackupRunTest::SetUp();
    if (IsSkipped()) return;
    app_->manage<DesktopShell>(shell_);
    shell_->at_exit = [this] {
      entries_at_exit_ = history().size();
      work_folders_at_exit_ = work_folders_left();
    };
    // The first chunk upload holds on until the user has chosen to quit, so
    // the cancel always lands in the middle of the upload.
    store_.before = [this](std::string_view operation, const std::string& name) {
      if (operation != "put_file_no_replace" || !is_chunk_name(name)) return;
      uploading_.store(true);
      while (!cloud_backup_cancel_requested().load()) std::this_thread::yield();
    };
  }

  std::atomic<bool> uploading_{false};
  std::shared_ptr<ExitWitness> shell_ = std::make_shared<ExitWitness>();
  std::size_t entries_at_exit_ = 0;
  std::size_t work_folders_at_exit_ = 99;
};

TEST_F(CloudBackupQuitTest, TheExitAfterACancelFindsTheRunRecordedAndItsWorkFolderGone) {
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> run;  // the run's error, if any
  };
  const std::vector<Case> cases{
      {"manual",
       [this]() -> std::optional<Error> {
         CloudBackupStates states{*app_, *client_, *plugins_, *hub_, *keychain_, *settings_, memory_target(), clock_};
         auto summary = start_cloud_backup({.project_path = project_, .plugin_name = "memory", .passphrase = "pw"},
                                           states);
         if (summary) return std::nullopt;
         return summary.error();
       }},
      {"scheduled",
       [this]() -> std::optional<Error> {
         CloudBackupSchedule record{project_, "memory", key_file_, 60, start_secs};
         EXPECT_TRUE(store_cloud_schedule(*client_, project_, record, "memory", 60, *settings_));
         DueRunStates states{*app_, *client_, *keychain_, *settings_, memory_target(), clock_,
                             [] { return start_secs; }};
         auto results = run_scheduled_cloud_backup(std::nullopt, states);
         if (results.size() != 1) return Error::without_code("runs: " + std::to_string(results.size()));
         if (!results[0].error) return std::nullopt;
         return Error::from_text(*results[0].error);
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clear_backup_history(dir_ / "data")) << c.name;
    uploading_.store(false);
    std::optional<Error> error;
    std::thread backup([&] { error = c.run(); });
    // The page's "Cancel and quit" in the middle of the upload; waiting for
    // the busy count without a deadline, and without the settling pause,
    // makes the exit land as early as the count allows.
    while (!uploading_.load()) std::this_thread::yield();
    cancel_backup_and_exit(*app_, {std::chrono::hours(1), std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    backup.join();
    EXPECT_EQ(error, backup_cancelled_error) << c.name;
    EXPECT_EQ(entries_at_exit_, 1u) << c.name << ": the cancelled run is in the history";
    EXPECT_EQ(work_folders_at_exit_, 0u) << c.name << ": its work folder is gone";
    expect_nothing_left();
  }
}

}  // namespace
}  // namespace corvane::testkit
