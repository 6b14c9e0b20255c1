// The desktop's URL opener runs as a child of the app; the thread that
// collects it belongs to the app's thread owner, so quitting knows of it and
// is not held by a browser that stays open.

#include "plugin/host_services.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A stand-in `xdg-open` first on the search path. It tells its pid and its
// arguments through the fifo `started`, then waits for a line on `hold`.
class BrowserOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo((dir / "started").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "hold").c_str(), 0600), 0);
    auto script = dir / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s %s %s\\n' \"$$\" \"$#\" \"$1\" > '" << (dir / "started").string()
                          << "'\nread line < '" << (dir / "hold").string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    plugin::set_browser_opener(nullptr);
  }

  // Blocks until the child has started; its pid, with what it was given.
  pid_t started(std::string& given) {
    std::ifstream in(dir / "started");
    pid_t pid = 0;
    in >> pid;
    std::getline(in >> std::ws, given);
    return pid;
  }
  void release() { std::ofstream(dir / "hold") << "go\n"; }

  testkit::TempDir dir;
  std::string old_path;
};

// A handle on the process that outlives its pid: taken while the child
// cannot end, it cannot name another process later.
int pid_handle(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Returns once the process has ended, without collecting it.
void wait_for_end(int handle) {
  pollfd ended{handle, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {}
  ::close(handle);
}

bool still_a_child(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != -1 || errno != ECHILD; }

TEST_F(BrowserOpenerTest, TheReaperIsKnownWhileTheOpenerRunsAndCollectsIt) {
  auto unset = plugin::open_in_browser("https://api.test/");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "no way to open a browser was set up") << "nothing is started outside the owner";

  BackgroundThreads threads;
  plugin::set_browser_opener(plugin::desktop_browser_opener(threads));
  ASSERT_TRUE(plugin::open_in_browser("https://api.test/a b?c=1"));
  std::string given;
  pid_t child = started(given);
  ASSERT_GT(child, 0);
  EXPECT_EQ(given, "1 https://api.test/a b?c=1");
  EXPECT_EQ(threads.running(), std::vector<std::string>{"browser opener"});

  int handle = pid_handle(child);
  ASSERT_GE(handle, 0) << std::strerror(errno);
  release();
  wait_for_end(handle);
  EXPECT_EQ(threads.quit(60s), std::vector<std::string>{});
  EXPECT_FALSE(still_a_child(child)) << "the ended opener was left a zombie";
}

TEST_F(BrowserOpenerTest, QuittingDoesNotWaitForAnOpenerThatStays) {
  BackgroundThreads threads;
  auto open = plugin::desktop_browser_opener(threads);
  ASSERT_TRUE(open("https://api.test/"));
  std::string given;
  pid_t child = started(given);
  ASSERT_GT(child, 0);
  EXPECT_EQ(threads.quit(60s), std::vector<std::string>{}) << "the reaper gives up at the stop";
  EXPECT_TRUE(still_a_child(child)) << "the opener is left running, not collected";
  int handle = pid_handle(child);
  ASSERT_GE(handle, 0) << std::strerror(errno);
  release();
  wait_for_end(handle);
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

}  // namespace
}  // namespace corvane
