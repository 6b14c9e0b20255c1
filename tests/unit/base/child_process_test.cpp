#include "base/child_process.hpp"
#include "base/unique_fd.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace corvane::base {
namespace {

namespace fs = std::filesystem;

std::set<std::string> open_descriptors(pid_t pid) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd"))
    names.insert(entry.path().filename().string());
  return names;
}

std::string link_of(pid_t pid, const std::string& name) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / name, ec).string();
}

// One line of /proc/<pid>/status ("SigBlk", "SigIgn"), its value.
std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  return "";
}

int ended_with(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Pipe {
  UniqueFd read, write;
  explicit Pipe(int flags = O_CLOEXEC) {
    int ends[2];
    if (::pipe2(ends, flags) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
};

// The child is `cat` reading a pipe this test holds, so it stays as it was
// started, its exec done, until the pipe is closed.
TEST(SpawnChild, TheChildHoldsItsThreeStreamsAndNothingElse) {
  testkit::TempDir dir;
  // Left open without close-on-exec, as a library or a racing thread might.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  Pipe leaked_pipe(0);
  Pipe input, output;
  ASSERT_TRUE(leaked.valid() && leaked_pipe.write.valid() && input.read.valid() && output.read.valid());
  // A blocked and an ignored signal of this thread do not reach the child.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &before);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);

  auto child = spawn_child("/bin/cat", {}, {.input = input.read.get(), .output = output.write.get(), .folder = dir.path()});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child) << std::strerror(child.error());

  // What goes in comes out; and once `cat` has echoed a line, its loader has
  // closed the libraries it opened on the way to `main` (a descriptor of its
  // own that the start would otherwise show beside the three).
  ASSERT_EQ(::write(input.write.get(), "line\n", 5), 5);
  std::string echoed;
  for (char c = 0; echoed.size() < 5 && ::read(output.read.get(), &c, 1) == 1;) echoed.push_back(c);
  EXPECT_EQ(echoed, "line\n");

  EXPECT_EQ(open_descriptors(*child), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(link_of(*child, "fd/0"), link_of(::getpid(), "fd/" + std::to_string(input.read.get())));
  EXPECT_EQ(link_of(*child, "fd/1"), link_of(::getpid(), "fd/" + std::to_string(output.write.get())));
  EXPECT_EQ(link_of(*child, "fd/2"), "/dev/null");
  EXPECT_EQ(fs::path(link_of(*child, "cwd")), fs::canonical(dir.path()));
  // Signals 1 to 31: the C library keeps the real-time ones above for itself.
  auto standard = [](const std::string& mask) { return std::stoull(mask, nullptr, 16) & 0x7fffffffULL; };
  EXPECT_EQ(standard(status_field(*child, "SigBlk")), 0u);
  EXPECT_EQ(standard(status_field(*child, "SigIgn")), 0u);

  // Its input's end is its end, and nothing more came out.
  output.write.reset();
  input.write.reset();
  char more = 0;
  EXPECT_EQ(::read(output.read.get(), &more, 1), 0);
  EXPECT_EQ(ended_with(*child), 0);
}

TEST(SpawnChild, WithoutStreamsTheChildReadsAndWritesNothing) {
  auto child = spawn_child("/bin/sh", {"-c", "test \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" = "
                                         "'/dev/null /dev/null /dev/null'"}, {});
  ASSERT_TRUE(child);
  EXPECT_EQ(ended_with(*child), 0);
}

TEST(SpawnChild, AStartThatCannotHappenIsItsErrorNumber) {
  testkit::TempDir dir;
  struct Case {
    const char* what;
    fs::path program;
    ChildOptions options;
    int error;
  } cases[] = {
      {"missing program", dir / "no-such-program", {}, ENOENT},
      {"missing folder", "/bin/true", {.folder = dir / "gone"}, ENOENT},
      {"name not on PATH", "corvane-no-such-tool", {.search_path = true}, ENOENT},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(c.program, {}, c.options);
    ASSERT_FALSE(child) << c.what;
    EXPECT_EQ(child.error(), c.error) << c.what;
  }
  auto found = spawn_child("true", {}, {.search_path = true});
  ASSERT_TRUE(found);
  EXPECT_EQ(ended_with(*found), 0);
}

}  // namespace
}  // namespace corvane::base
