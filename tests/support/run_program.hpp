#pragma once
// Runs one of the built programs with a given environment and standard
// input, and collects what it printed.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testkit {

struct ProgramRun {
  int exit_code = -1;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
  std::vector<std::string> out_lines() const;
};

// `env` entries are "NAME=value" and replace the whole environment.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input);

// A program built beside the tests.
std::filesystem::path built_program(std::string_view name);

}  // namespace corvane::testkit
