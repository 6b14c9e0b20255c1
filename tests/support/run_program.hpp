#pragma once
// Runs one of the built programs with a given environment and standard
// input, and collects what it printed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testkit {

struct ProgramRun {
  int exit_code = -1;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
  std::vector<std::string> out_lines() const;
};

// `env` with the sanitizer options of the test's own environment added, so
// that a sanitized child reports (and fails) as the test itself would.
std::vector<std::string> child_environment(const std::vector<std::string>& env);

// `env` entries are "NAME=value" and replace the whole environment, but for
// the sanitizer options (child_environment).
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input);

// A built program started with its standard input and output on pipes (the
// test's own standard error is its), for a test that acts between lines.
struct SpawnedRunner {
  int pid = -1;
  int input = -1;   // the program's standard input, to write
  int output = -1;  // its standard output, to read
};
SpawnedRunner spawn_runner(std::string_view program, const std::vector<std::string>& env);

// Reaps a spawned program whose input was closed and fails the test unless
// it ended by itself with status 0: a report printed at exit (a leak, a
// sanitizer finding) shows only there.
void expect_clean_exit(int pid);

// A program built beside the tests.
std::filesystem::path built_program(std::string_view name);

}  // namespace corvane::testkit
