#pragma once
// Starting a child program with only the descriptors it is meant to have:
// its three standard streams. Whatever else this process holds at that
// moment (a socket, the runner's protocol stream, a file another thread has
// just opened, even one opened without close-on-exec) is closed in the child
// before the program runs, and the child starts with no signal blocked and
// every signal at its default.

#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::base {

struct ChildOptions {
  // The descriptors the child's standard input, output and error are made
  // from; -1 opens /dev/null for that stream. A standard stream of this
  // process passes only as itself (STDERR_FILENO as `error`).
  int input = -1;
  int output = -1;
  int error = -1;
  // The child's working folder; empty keeps this process's.
  std::filesystem::path folder;
  // Looks a program name without "/" up on PATH, as execvp does.
  bool search_path = false;
};

// Starts `program` with `args` after it (the program itself is the child's
// argv[0]) and this process's environment. The child's process id, or the
// error number of a start that failed (the program missing or not
// executable, the folder missing); the caller reaps the child.
std::expected<pid_t, int> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const ChildOptions& options);

}  // namespace corvane::base
