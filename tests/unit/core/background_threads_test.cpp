// The owner of the application's threads: quitting stops what can stop,
// waits for what cannot, and names what it gave up on.

#include "core/background_threads.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundThreadsTest, QuittingStopsWhatCanStopAndNamesWhatRunsOn) {
  BackgroundThreads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> command_began;
  std::atomic<bool> pause_ran_out = true;
  ASSERT_TRUE(threads.start("watch", [&](std::stop_token stop) { pause_ran_out = pause_unless_stopped(stop, 1h); }));
  ASSERT_TRUE(threads.start("command", [&, released](std::stop_token) {
    command_began.set_value();
    released.wait();
  }));
  command_began.get_future().wait();
  EXPECT_EQ(threads.running(), (std::vector<std::string>{"watch", "command"}));

  // The command ignores the stop and is still running when the patience ends
  // (the watch may or may not have ended by then).
  auto left = threads.quit(0ms);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), "command");
  auto refused = threads.start("late", [](std::stop_token) { ADD_FAILURE() << "started after quitting"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_code(refused.error()), "quitting");

  release.set_value();
  EXPECT_EQ(threads.quit(60s), std::vector<std::string>{});
  EXPECT_EQ(threads.running(), std::vector<std::string>{});
  EXPECT_FALSE(pause_ran_out) << "the pause ended at the stop, not after its hour";
}

TEST(BackgroundThreadsTest, TheOwnerGoesOnlyAfterItsLastThread) {
  auto threads = std::make_unique<BackgroundThreads>();
  auto state = std::make_unique<int>(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> began;
  ASSERT_TRUE(threads->start("command", [&, released](std::stop_token) {
    began.set_value();
    released.wait();
    *state += 1;  // state the owner's holder keeps until the owner has gone
  }));
  began.get_future().wait();
  auto gone = std::async(std::launch::async, [&] { threads.reset(); });
  release.set_value();
  gone.get();
  EXPECT_EQ(*state, 2);
}

// A body has nobody to answer a throw to: its thread ends as after a return,
// and the process lives on.
TEST(BackgroundThreadsTest, AThrowingBodyEndsItsThreadOnly) {
  BackgroundThreads threads;
  ASSERT_TRUE(threads.start("library", [](std::stop_token) { throw std::runtime_error("disk gone"); }));
  ASSERT_TRUE(threads.start("other", [](std::stop_token) { throw 7; }));
  EXPECT_EQ(threads.quit(60s), std::vector<std::string>{});
  EXPECT_EQ(threads.running(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane
