/*
 * Checks that the tray's tooltip warns of failed backups and drops the warning once the history is
 * marked as seen. Entries go straight into the backup history of a temporary data folder; then the
 * tray is built or refreshed against a FakeShell, and its last recorded call is compared. No
 * folder is opened, so the part below a warning is the text for no save points.
 */
#include "backup_key/backup_history.hpp"
#include "commands/app_setup.hpp"
#include "core/settings.hpp"
#include "fake_desktop_shell.hpp"
#include "shell/tray_tooltip.hpp"
#include "temp_dir.hpp"
#include "zarn_client/client_state.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::string_view no_savepoints = "Corvane\n（最近の保存ポイントはありません）";

struct NoEvents : EventSink {
  void emit(std::string_view, const nlohmann::json&) override {}
};

// The tray as the real start-up leaves it, with an in-memory desktop.
class TrayWarningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<App>(AppPaths{data(), dir.path() / "logs"}, std::make_shared<NoEvents>());
    auto settings = std::make_shared<Settings>(Settings::in_app_data(data()));
    app->manage(settings);
    app->manage(std::make_shared<ZarnClient>(std::nullopt, settings));
    app->manage<DesktopShell>(shell);
    install_tray_hooks();
  }
  // The hooks are shared by the process, so they are emptied for the next test.
  void TearDown() override { tray_hooks() = {}; }

  std::filesystem::path data() const { return dir.path() / "data"; }
  void record(std::uint64_t at_ms, ErrorOr<BackupCounts> outcome) {
    // create_directories() answers false for a folder that is already there, so the second check
    // lets later records pass.
    ASSERT_TRUE(std::filesystem::create_directories(data()) || std::filesystem::is_directory(data()));
    append_backup_history(data(), new_history_entry("/work/Art", "cloud", "scheduled", std::string("drive"), at_ms,
                                                    std::chrono::seconds(1), outcome));
  }
  std::string tooltip() {
    // Cleared first, so that the text returned can only come from this refresh.
    shell->calls.clear();
    refresh_tray(*app);
    EXPECT_FALSE(shell->calls.empty());
    return shell->calls.empty() ? "" : shell->calls.back();
  }

  testkit::TempDir dir;
  std::shared_ptr<testkit::FakeShell> shell = std::make_shared<testkit::FakeShell>();
  std::unique_ptr<App> app;
};

TEST_F(TrayWarningTest, TooltipWarnsOfUnseenFailuresUntilTheHistoryIsSeen) {
  ASSERT_TRUE(build_main_tray(*app));
  EXPECT_EQ(tooltip(), fmt::format("tooltip {}", no_savepoints));

  // Of these four entries two count: the success does not, nor does the backup the user cancelled,
  // which leaves the busy drive and the locked key.
  record(1'000, BackupCounts{2, 0});
  record(2'000, fail(Error::from_text("cloudBusy::the drive is busy")));
  record(3'000, fail(Error::from_text("backupCancelled::stopped by the user")));
  record(4'000, fail(Error::from_text("keyLocked::enter the passphrase")));
  EXPECT_EQ(tooltip(), fmt::format("tooltip ⚠ バックアップに失敗しました（2 件）\n設定 > バックアップ履歴で確認できます\n\n{}",
                                   no_savepoints));

  // The mark equals the time of the newest failure, so an entry at exactly that time counts as
  // seen.
  ASSERT_TRUE(mark_backup_history_seen(data(), 4'000));
  EXPECT_EQ(tooltip(), fmt::format("tooltip {}", no_savepoints));
}

TEST_F(TrayWarningTest, ANewTrayShowsTheWarningAtOnce) {
  // The failure is recorded before there is a tray, and no refresh follows, so building the tray
  // must itself set the warning.
  record(5'000, fail(Error::from_text("cloudTransferFailed::upload failed")));
  ASSERT_TRUE(build_main_tray(*app));
  ASSERT_FALSE(shell->calls.empty());
  EXPECT_TRUE(shell->calls.back().starts_with("tooltip ⚠ バックアップに失敗しました（1 件）\n")) << shell->calls.back();
}

}  // namespace
}  // namespace corvane
