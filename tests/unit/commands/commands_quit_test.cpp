// Quitting with work under way: a save point waiting for its first-recording
// question and a folder watcher in the middle of telling the page. Quitting
// stops the watcher and the clean-ups, waits for both, and starts nothing
// new; run under the sanitizers, a thread that outlived what it uses fails.

#include "commands/app_setup.hpp"
#include "core/dialogs.hpp"
#include "core/dispatcher.hpp"
#include "core/keychain.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A gate one thread waits at until the test opens it; the test can wait for
// the thread to arrive.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_for_arrival() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Holds the first change report after it is armed at the gate.
struct HeldChanges : EventSink {
  std::atomic<bool> armed = false;
  Gate gate;
  std::atomic<int> changes_after_quit = 0;
  std::atomic<bool> quit = false;

  void emit(std::string_view event, const json&) override {
    if (event != "corvane://changed") return;
    if (quit) ++changes_after_quit;
    if (armed.exchange(false)) gate.arrive_and_wait();
  }
};

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

TEST(QuitTest, WorkUnderWayEndsBeforeTheAppAndNothingStartsAfter) {
  if (!std::filesystem::exists(testkit::built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
  testkit::TempDir dir;
  auto project = (dir / "Book").string();
  std::filesystem::create_directories(project);
  std::ofstream(dir / "Book" / "cover.txt") << "first sketch";
  auto events = std::make_shared<HeldChanges>();
  App app(AppPaths{dir / "data", dir / "logs"}, events);
  app.manage<Keychain>(std::make_shared<MemoryKeychain>());
  ASSERT_TRUE(run_app_setup(app));

  auto call = [&app](const std::string& name, json args, CommandReply reply) {
    ASSERT_TRUE(invoke_command_dispatch(app, name, std::move(args), "main", std::move(reply)));
  };
  std::promise<ErrorOr<json>> registered;
  call("register_project", {{"path", project}}, [&](ErrorOr<json> got) { registered.set_value(std::move(got)); });
  auto opened = registered.get_future().get();
  ASSERT_TRUE(opened) << opened.error();

  // The watcher's report of a new file stops inside its event to the page.
  events->armed = true;
  std::ofstream(dir / "Book" / "back.txt") << "back cover";
  events->gate.wait_for_arrival();

  // The first save point stops at its question.
  Gate question;
  set_dialog_presenter([&](const DialogRequest&) -> std::optional<std::string> {
    question.arrive_and_wait();
    return std::nullopt;  // the window that would answer is gone
  });
  std::promise<ErrorOr<json>> saved;
  call("create_savepoint", {{"projectPath", project}, {"message", "first"}},
       [&](ErrorOr<json> got) { saved.set_value(std::move(got)); });
  question.wait_for_arrival();

  auto running = app.threads().running();
  EXPECT_TRUE(holds(running, "command create_savepoint")) << fmt::format("{}", fmt::join(running, ", "));
  EXPECT_TRUE(holds(running, "watch " + project)) << fmt::format("{}", fmt::join(running, ", "));
  EXPECT_TRUE(holds(running, "viewing clean-up")) << fmt::format("{}", fmt::join(running, ", "));

  // Both are held: quitting gives up on them once its patience is over.
  events->quit = true;
  auto left = app.threads().quit(0ms);
  EXPECT_TRUE(holds(left, "command create_savepoint"));
  EXPECT_TRUE(holds(left, "watch " + project));

  std::promise<ErrorOr<json>> late;
  call("get_open_projects", json::object(), [&](ErrorOr<json> got) { late.set_value(std::move(got)); });
  auto refused = late.get_future().get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "quitting");

  question.open();
  events->gate.open();
  EXPECT_EQ(app.threads().quit(60s), std::vector<std::string>{});
  auto answer = saved.get_future().get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(error_code(answer.error()), "cancelled");
  EXPECT_EQ(events->changes_after_quit.load(), 0) << "a stopped watcher reported again";
  set_dialog_presenter({});
}

}  // namespace
}  // namespace corvane
