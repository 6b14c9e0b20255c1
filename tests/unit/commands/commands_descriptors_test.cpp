// What the headless runner hands its children: an engine run it starts in
// the middle of a save point holds nothing of the runner's beyond its three
// streams (not the protocol stream, the log, or another run's pipes), and
// every descriptor the runner holds itself is close-on-exec.
#include "ipc_session_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path proc(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

std::set<std::string> open_descriptors(pid_t pid) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(proc(pid) / "fd")) names.insert(entry.path().filename().string());
  return names;
}

// What each descriptor past the three streams is open on ("pipe:[…]", a path).
std::set<std::string> opened_beyond_streams(pid_t pid) {
  std::set<std::string> targets;
  for (const auto& name : open_descriptors(pid)) {
    std::error_code ec;
    if (std::stoi(name) > STDERR_FILENO) targets.insert(fs::read_symlink(proc(pid) / "fd" / name, ec).string());
  }
  return targets;
}

// The descriptors past the three streams that a program the process starts
// would inherit, each with what it is.
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  std::vector<std::string> found;
  for (const auto& name : open_descriptors(pid)) {
    if (std::stoi(name) <= STDERR_FILENO) continue;
    std::ifstream info(proc(pid) / "fdinfo" / name);
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    // The flags are octal; 02000000 is O_CLOEXEC.
    if ((std::stoul(flags, nullptr, 8) & 02000000) == 0) {
      std::error_code ec;
      found.push_back(name + " " + fs::read_symlink(proc(pid) / "fd" / name, ec).string());
    }
  }
  return found;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(RunnerDescriptors, AnEngineRunHoldsNothingOfTheRunnersAndTheRunnerOnlyCloseOnExecOnes) {
  testkit::TempDir home;
  fs::path project = home / "Field notes";
  fs::create_directories(project);
  std::ofstream(project / "notes.txt") << "first line\n";
  fs::path paused = home / "engine-paused";
  auto env = testkit::ipc_environment(home);
  for (std::string setting : {"ZARN_TEST_PAUSE_AT=stage:path", "ZARN_TEST_PAUSE_RUN=commit"}) env.push_back(setting);
  env.push_back("ZARN_TEST_PAUSED=" + paused.string());

  auto runner = testkit::spawn_runner("corvane-ipc-test", env);
  ASSERT_GT(runner.pid, 0);
  std::FILE* to = ::fdopen(runner.input, "w");
  std::FILE* from = ::fdopen(runner.output, "r");
  auto send = [&](const std::string& command, const nlohmann::json& args) {
    std::fputs((nlohmann::json{{"cmd", command}, {"args", args}}.dump() + "\n").c_str(), to);
    std::fflush(to);
  };
  auto answer = [&] {
    char line[1 << 16];
    while (std::fgets(line, sizeof line, from)) {
      auto parsed = nlohmann::json::parse(line);
      if (parsed.contains("ok") || parsed.contains("error")) return parsed;
    }
    return nlohmann::json{{"error", "no answer"}};
  };

  send("register_project", {{"path", project.string()}});
  ASSERT_TRUE(answer().contains("ok"));
  // The commit of a small save point stages its paths itself: it stops at the first and says so.
  send("create_savepoint", {{"projectPath", project.string()}, {"message", "first"}});
  for (auto deadline = std::chrono::steady_clock::now() + 120s; !fs::exists(paused);) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine run never paused";
    std::this_thread::sleep_for(20ms);
  }
  pid_t engine = std::stoi(file_text(paused));

  // The engine has files of its own open at that point; none of them is one of the runner's.
  std::vector<std::string> shared;
  std::ranges::set_intersection(opened_beyond_streams(engine), opened_beyond_streams(runner.pid), std::back_inserter(shared));
  EXPECT_EQ(shared, std::vector<std::string>{});
  EXPECT_EQ(inheritable_descriptors(runner.pid), std::vector<std::string>{});

  // Stopped, the run ends the save point (how is not this test's matter); the
  // runner then ends with its input.
  ::kill(engine, SIGTERM);
  (void)answer();
  std::fclose(to);
  std::fclose(from);
  testkit::expect_clean_exit(runner.pid);
}

}  // namespace
}  // namespace corvane
