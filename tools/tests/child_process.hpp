#pragma once
// Runs a built tool as a child process with exactly the environment, working
// folder and limits a test gives it, and collects what it prints.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tools_test {

struct ChildResult {
  int exit_code = -1;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::string> args;  // without the program itself
  std::vector<std::string> env;   // "NAME=value" entries, any bytes; nothing else is passed
  std::filesystem::path cwd;      // empty: the test's own working folder
  // Runs in the child just before exec, for limits and masks.
  std::function<void()> before_exec;
};

ChildResult run_child(const std::filesystem::path& program, const ChildOptions& options);

}  // namespace tools_test
