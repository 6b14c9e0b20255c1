// The main loop's hand-over of work and objects from workers, without a display.
#include "shell/gtk/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace corvane {
namespace {

struct Probe {
  explicit Probe(std::atomic<std::thread::id>* destroyed_on) : destroyed_on(destroyed_on) {}
  ~Probe() { *destroyed_on = std::this_thread::get_id(); }
  std::atomic<std::thread::id>* destroyed_on;
};

// Runs the main loop until `done` holds, within a bound far beyond what it needs.
template <typename Done>
bool iterate_until(Done done) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30); !done();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainLoop, AnObjectAWorkerLetsGoOfLastIsDestroyedOnTheMainThread) {
  adopt_main_thread();
  std::atomic<std::thread::id> destroyed_on{};
  auto shared = make_main_shared<Probe>(&destroyed_on);
  std::latch main_let_go(1);
  std::thread worker([copy = shared, &main_let_go]() mutable {
    main_let_go.wait();
    copy.reset();
  });
  shared.reset();
  main_let_go.count_down();
  worker.join();
  // The worker held the last copy: the object waits for the main loop.
  EXPECT_EQ(destroyed_on.load(), std::thread::id{});
  ASSERT_TRUE(iterate_until([&] { return destroyed_on.load() != std::thread::id{}; }));
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
}

TEST(MainLoop, AnObjectTheMainThreadLetsGoOfLastIsDestroyedAtOnce) {
  adopt_main_thread();
  std::atomic<std::thread::id> destroyed_on{};
  auto shared = make_main_shared<Probe>(&destroyed_on);
  std::thread([copy = shared]() mutable { copy.reset(); }).join();
  shared.reset();
  EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane
