// The tray's refresh after the commands that change the open folders or the
// history: after their answer, folded, and still showing the folder's save points.

#include "commands/tray_refresh.hpp"
#include "core/dialogs.hpp"
#include "core/dispatcher.hpp"
#include "core/settings.hpp"
#include "fake_desktop_shell.hpp"
#include "run_program.hpp"
#include "shell/tray_tooltip.hpp"
#include "temp_dir.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/hooks.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

namespace corvane {
namespace {

using nlohmann::json;

// The tests here judge only what the tray is told, so events for the page are dropped.
struct NoEvents : EventSink {
  void emit(std::string_view, const nlohmann::json&) override {}
};

// Runs the commands against the built zarn program, with a FakeShell that records what the tray is
// told. The temporary folder belongs to the fixture, so it outlives the apps a test makes with
// start().
class TrayRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testkit::built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
    std::filesystem::create_directories(project);
    std::ofstream(project / "cover.txt") << "first sketch";
    // The hooks belong to the whole process, so one left by another test is cleared here; a test
    // that needs tray passes sets its own.
    engine_client_hooks().refresh_tray = nullptr;
    // The first save point asks before it records.
    set_dialog_presenter([](const DialogRequest& request) { return std::optional<std::string>(request.confirm_label); });
  }
  void TearDown() override {
    // Passes still running end before the hook is taken away, so none reaches into the next test.
    wait_for_tray_refreshes();
    engine_client_hooks().refresh_tray = nullptr;
    set_dialog_presenter({});
  }

  // A fresh start of the application on the same data folder, with a tray.
  std::unique_ptr<App> start() {
    auto app = std::make_unique<App>(AppPaths{dir.path() / "data", dir.path() / "logs"}, std::make_shared<NoEvents>());
    auto settings = std::make_shared<Settings>(Settings::in_app_data(dir.path() / "data"));
    app->manage(settings);
    app->manage(std::make_shared<ZarnClient>(testkit::built_program("zarn"), settings));
    // Each start gets a new shell, so last_tooltip() sees only the calls made for the app started
    // last.
    shell = std::make_shared<testkit::FakeShell>();
    EXPECT_TRUE(shell->build_tray());
    app->manage<DesktopShell>(shell);
    return app;
  }

  // Turns the reply callback into a return value by waiting on a future. The wait has no time
  // limit: a command that never replies hangs the test here.
  static ErrorOr<json> call(App& app, const std::string& name, json args) {
    std::promise<ErrorOr<json>> answer;
    auto future = answer.get_future();
    invoke_command_dispatch(app, name, std::move(args), "main",
                            [&](ErrorOr<json> reply) { answer.set_value(std::move(reply)); });
    return future.get();
  }

  // Searches from the newest call back and cuts off the 8 characters of "tooltip ". The lock is
  // needed because a refresh may be recording calls on another thread. With no tooltip recorded
  // the answer is empty.
  std::string last_tooltip() {
    std::lock_guard lock(shell->mutex);
    for (auto it = shell->calls.rbegin(); it != shell->calls.rend(); ++it)
      if (it->starts_with("tooltip ")) return it->substr(8);
    return "";
  }

  testkit::TempDir dir;
  std::filesystem::path project = dir.path() / "projects" / "Book";
  std::shared_ptr<testkit::FakeShell> shell;
};

TEST_F(TrayRefreshTest, ARestoredFolderIsAnsweredFirstAndThenListedInTheTray) {
  {
    // This first app leaves a folder with one save point and is gone before the second one starts.
    auto first = start();
    ASSERT_TRUE(call(*first, "register_project", {{"path", project.string()}}));
    auto saved = call(*first, "create_savepoint", {{"projectPath", project.string()}, {"message", "first words"}});
    ASSERT_TRUE(saved) << saved.error();
  }
  auto app = start();
  // The tray's pass waits for the registration's answer: a pass made before
  // the answer would hold the answer back, and the wait would end unanswered.
  std::promise<void> answered;
  // The hook keeps its own copy and may wait on it in more than one pass: the pass after
  // close_project finds it ready at once.
  std::shared_future<void> answer = answered.get_future().share();
  std::atomic<bool> answer_came_first = false;
  engine_client_hooks().refresh_tray = [&, answer](App& tray_app) {
    answer_came_first = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    refresh_tray(tray_app);
  };
  std::promise<ErrorOr<json>> reply;
  invoke_command_dispatch(*app, "register_project", {{"path", project.string()}}, "main", [&](ErrorOr<json> got) {
    reply.set_value(std::move(got));
    answered.set_value();
  });
  auto registered = reply.get_future().get();
  ASSERT_TRUE(registered) << registered.error();
  // False because the folder was already set up during the first start.
  EXPECT_EQ((*registered)["newly_initialized"], false);
  // The flag and the tooltip are written by the pass, so they are read only once it has ended.
  wait_for_tray_refreshes();
  EXPECT_TRUE(answer_came_first);
  EXPECT_EQ(last_tooltip(), "Corvane - 最近の保存ポイント\n[Book] first words");

  // A closed folder leaves the tray too.
  ASSERT_TRUE(call(*app, "close_project", {{"projectPath", project.string()}}));
  wait_for_tray_refreshes();
  EXPECT_EQ(last_tooltip(), "Corvane\n（最近の保存ポイントはありません）");
}

TEST_F(TrayRefreshTest, RequestsDuringAPassFoldIntoOneMorePass) {
  auto app = start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> passes = 0;
  // Only the first pass sees 0 and waits; a later one just counts itself.
  engine_client_hooks().refresh_tray = [&, released](App&) {
    if (passes.fetch_add(1) == 0) released.wait();
  };
  request_tray_refresh(*app);
  for (int i = 0; i < 5; ++i) request_tray_refresh(*app);
  // The first pass cannot end before this, so the five requests above meet an unfinished pass and
  // share one more: 1 + 1 = 2.
  release.set_value();
  wait_for_tray_refreshes();
  EXPECT_EQ(passes.load(), 2);

  request_tray_refresh(*app);
  wait_for_tray_refreshes();
  EXPECT_EQ(passes.load(), 3) << "a request after the passes ended starts a pass of its own";
}

}  // namespace
}  // namespace corvane
