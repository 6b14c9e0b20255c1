/*
 * Runs programs as child processes for tests and reports how they ended. run_program() passes
 * input and output through files in a TempDir and waits for the child, so a large output cannot
 * block on a full pipe. spawn_runner() returns at once with pipes to a live child, whose pid can
 * later go to expect_clean_exit(). Both prepare the child's environment through
 * child_environment() before they fork.
 */
#include "run_program.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::testkit {
namespace {

// A file that cannot be opened reads as an empty string, with no error raised.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::string>& env) {
  std::vector<std::string> full = env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    const char* value = std::getenv(name);
    std::string prefix = std::string(name) + "=";
    // The prefix includes the equals sign, so a longer name does not match, and an entry in `env`
    // wins even when its value is empty.
    bool given = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    if (value && !given) full.push_back(prefix + value);
  }
  return full;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> ProgramRun::out_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input) {
  // The folder goes when this function returns, so the outputs are copied into the result first.
  // The stream below is a temporary, closed at the end of its statement, which flushes the input
  // before the child opens it.
  TempDir io;
  { std::ofstream(io / "in", std::ios::binary) << input; }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Held in a named local because envp points into its strings until execve.
  const std::vector<std::string> full_env = child_environment(env);
  std::vector<char*> envp;
  for (const auto& e : full_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Built before the fork: the child of a process with other threads may only make async-signal-safe calls,
  // and an allocation there can wait forever on a lock a parent thread held at the fork.
  const std::string in_path = (io / "in").string(), out_path = (io / "out").string(), err_path = (io / "err").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);  // a program the tests start holds only its three streams
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramRun run;
  // A child killed by SIGKILL (9) gives 137. One whose execve failed gives 127, from the _exit
  // above.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(io / "out");
  run.err = slurp(io / "err");
  return run;
}

SpawnedRunner spawn_runner(std::string_view program, const std::vector<std::string>& env) {
  // Close-on-exec, so that a second child never holds this one's input open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  const std::vector<std::string> full_env = child_environment(env);
  const std::string path = built_program(program).string();
  std::vector<char*> envp;
  for (const std::string& e : full_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // dup2 leaves close-on-exec off on the copies at 0 and 1, so they survive execve.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close_range(3, ~0U, 0);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed above: if the parent kept out[1], reading the output would never
  // reach end of file. The caller now owns the two descriptors returned.
  return {pid, in[1], out[0]};
}

// Blocks until the program ends, so one that reads to the end of its input hangs the test while
// the input pipe is still open.
void expect_clean_exit(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "the program " << pid << " could not be reaped";
    return;
  }
  // The signal is tested first because WEXITSTATUS has a meaning only after a normal exit.
  if (WIFSIGNALED(status)) ADD_FAILURE() << "the program ended by signal " << WTERMSIG(status);
  else if (WEXITSTATUS(status) != 0) ADD_FAILURE() << "the program exited with status " << WEXITSTATUS(status);
}

std::filesystem::path built_program(std::string_view name) { return std::filesystem::path(CORVANE_BIN_DIR) / name; }

}  // namespace corvane::testkit
