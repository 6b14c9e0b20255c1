/*
 * Starts a program through posix_spawn, describing the child's streams, folder, descriptors and
 * signals beforehand as file actions and attributes. The actions run in the child in the order
 * they were added, so the streams are put in place before the remaining descriptors, their sources
 * among them, are closed. Each step runs only if those before it succeeded, and the first error
 * number is the one answered.
 */
#include "base/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace corvane::base {
namespace {

// The file actions and attributes of one start, released however it ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int stream(int from, int to) {
    if (from < 0) return posix_spawn_file_actions_addopen(&actions, to, "/dev/null", to == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    return posix_spawn_file_actions_adddup2(&actions, from, to);
  }
};

}  // namespace

std::expected<pid_t, int> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const ChildOptions& options) {
  SpawnSetup setup;
  int failed = 0;
  // An earlier stream can overwrite the source of a later one: with input 5 and output 0,
  // descriptor 0 is already a copy of 5 when output is made from it.
  for (auto [from, to] : {std::pair{options.input, STDIN_FILENO}, std::pair{options.output, STDOUT_FILENO},
                          std::pair{options.error, STDERR_FILENO}})
    if (!failed) failed = setup.stream(from, to);
  if (!failed && !options.folder.empty())
    failed = posix_spawn_file_actions_addchdir_np(&setup.actions, options.folder.c_str());
  // The layer beneath close-on-exec: nothing past the three streams survives
  // into the program, whoever opened it and however.
  if (!failed) failed = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (!failed) failed = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (!failed) failed = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  // The mask and the default set take effect only when their flags are set.
  if (!failed) failed = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (failed) return std::unexpected(failed);

  std::string program_text = program.string();
  // argv needs writable pointers, so the arguments are copied. The copies must neither move nor go
  // away until the spawn call returns.
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  argv.reserve(owned.size() + 2);
  argv.push_back(program_text.data());
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  auto spawn = options.search_path ? ::posix_spawnp : ::posix_spawn;
  failed = spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (failed) return std::unexpected(failed);
  return pid;
}

}  // namespace corvane::base
