// Times the cancel of a first save point while the engine works on it, through the engine client
// as the app drives it, paired with interrupting `git add -A` (Ctrl-C) on the same tree. Not a
// test. Two trees: 2 GiB in under 20,000 files (a few large incompressible files among many small
// ones, so the whole save point is one `commit --stage-stdin` run) and 200,000 small files (ten
// stage runs, the last batch going with the commit). The cancel lands a fixed delay after the
// engine run it aims at has started; a round reports the time from the cancel to the answer,
// whether anything stayed staged, whether the branch moved, whether temp files were left, and the
// peak resident memory of the round's process tree (its own peak plus its largest child's).
// Rounds alternate the two tools; figures are medians.
//
//   build/bin/savepoint_cancel_bench [--rounds 3] [--delay-ms 300] [--git-delay-ms 1000]
//                                    [--workdir DIR] [--only large|many]

#include "core/dialogs.hpp"
#include "core/settings.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/savepoints.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Sets up a file tree, then lets the two tools take turns on it, each round in a forked child that
// sends its figures back through a pipe. A corvane round saves on a second thread while the first
// watches /proc for the engine run it aims at, waits the delay and cancels. A git round spawns the
// command itself and interrupts it after a fixed time. Both then inspect what was left behind, and
// `report` folds the rounds into one line per tool.
extern char** environ;

using namespace corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An empty `workdir` is replaced in main by a folder under the system's temp folder, and an empty
// `only` runs both trees.
struct Options {
  int rounds = 3;
  int delay_ms = 300;
  int git_delay_ms = 1000;
  fs::path workdir;
  std::string only;
};

// `files` and `bytes` cover the generated content only, without the ".ready" marker or the
// engine's ".zarn" folder.
struct Tree {
  std::string name;
  fs::path path;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Bytes deflate cannot shrink, different for every seed.
void write_noise(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // 131,072 words of 8 bytes, so the noise is made and written in pieces of up to 1 MiB.
  std::vector<std::uint64_t> block(1 << 17);
  // The added constant keeps seed 0 from giving a zero state, which the xorshift steps below would
  // never leave.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 88172645463325252ull;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& word : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    // Cuts the last piece to size: a 32 KiB file takes one pass and writes 32,768 bytes of the
    // block.
    std::uint64_t n = std::min<std::uint64_t>(size - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// Reuses a finished tree from an earlier run, since writing one is slow, and builds it otherwise.
// The ".ready" file tells the two apart.
Tree make_tree(const fs::path& root, const std::string& name) {
  Tree tree{name, root / name};
  if (fs::exists(tree.path / ".ready")) {
    // The totals are not stored anywhere, so a reused tree is counted again from disk.
    for (auto it = fs::recursive_directory_iterator(tree.path); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".zarn") {
        it.disable_recursion_pending();  // a round's history, not the tree's files
      } else if (it->is_regular_file() && it->path().filename() != ".ready") {
        ++tree.files;
        tree.bytes += it->file_size();
      }
    }
    return tree;
  }
  // Without the marker, whatever is here may be half built, so it is cleared first.
  fs::remove_all(tree.path);
  fs::create_directories(tree.path);
  auto add = [&](const fs::path& rel, std::uint64_t size) {
    fs::create_directories((tree.path / rel).parent_path());
    // The running file count doubles as the seed, starting at 1, so no two files of a tree hold
    // the same noise.
    write_noise(tree.path / rel, size, ++tree.files);
    tree.bytes += size;
  };
  if (name == "large") {
    // 4 x 448 MiB plus 8,000 x 32 KiB is 1,792 + 250 = 2,042 MiB in 8,004 files.
    for (int i = 0; i < 4; ++i) add(fs::path("video") / ("take-" + std::to_string(i) + ".mov"), 448ull << 20);
    for (int i = 0; i < 8000; ++i) add(fs::path("pages") / std::to_string(i / 500) / ("p" + std::to_string(i) + ".psd"), 32u << 10);
  } else {
    // 200,000 files of 1 KiB, about 195 MiB, spread over 200 folders.
    for (int i = 0; i < 200000; ++i) add(fs::path("notes") / std::to_string(i / 1000) / ("n" + std::to_string(i) + ".txt"), 1024);
  }
  // Written last, so a build that was interrupted is never taken for a finished one.
  std::ofstream(tree.path / ".ready") << "";
  return tree;
}

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The first argument of a running child engine, for each child of this process.
std::vector<std::string> child_commands() {
  std::vector<std::string> commands;
  std::error_code ec;
  // Linux lists a child under the thread that started it, and the save runs on another thread than
  // this one, so all threads are searched.
  for (auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long pid; children >> pid;) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::string program, first;
      // The arguments in cmdline are separated by zero bytes: the first read gives the program,
      // the second the engine command, such as "commit". A process that is already gone leaves
      // both empty and so does not match.
      std::getline(cmdline, program, '\0');
      std::getline(cmdline, first, '\0');
      if (program.ends_with("zarn")) commands.push_back(first);
    }
  }
  return commands;
}

// Crosses the pipe as raw bytes, so it must stay free of strings, pointers and other owning
// members. A `cancel_ms` of -1 means that the save was over before the cancel was sent.
struct Round {
  double cancel_ms = -1;  // cancel to answer
  bool cancelled = false;  // the answer was the cancel
  bool nothing_staged = false;
  bool branch_unchanged = false;
  bool no_temp_files = false;
  long peak_kib = 0;
};

// Only children that have been waited for count, so call it at the end of a round. On Linux the
// values are in KiB.
long tree_peak_kib() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return self.ru_maxrss + children.ru_maxrss;
}

Round corvane_round(const Tree& tree, const fs::path& engine, const std::string& aim, int delay_ms) {
  // Each round starts without a history, so the save is the project's first.
  fs::remove_all(tree.path / ".zarn");
  Round round;
  ZarnClient client(engine, std::make_shared<Settings>(tree.path.parent_path() / "settings.json"));
  // Nobody is there to answer a dialog, so each one is confirmed at once.
  set_dialog_presenter([](const DialogRequest& request) { return std::optional<std::string>(request.confirm_label); });
  auto opened = open_folder_as_project(client, tree.path.string());
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  std::atomic<bool> done{false};
  // A placeholder until the saver thread stores the real answer. `result` and `answered` need no
  // lock, because they are read only after the join.
  ErrorOr<SavepointCreated> result = fail_without_code("not run");
  Clock::time_point answered;
  std::thread saver([&] {
    result = make_savepoint(client, tree.path.string(), "bench", std::nullopt);
    answered = Clock::now();
    done = true;
  });
  bool aimed = false;
  // Looks every 2 ms for a child engine running the aimed command, and gives up if the save ends
  // first.
  while (!done && !aimed) {
    auto running = child_commands();
    aimed = std::find(running.begin(), running.end(), aim) != running.end();
    if (!aimed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (aimed) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  auto asked = Clock::now();
  // Read just before the cancel. If the save had already finished, the round gets no time,
  // although the cancel is still sent.
  bool in_time = !done;
  cancel_savepoint(client, tree.path.string());
  saver.join();
  if (in_time) round.cancel_ms = ms_between(asked, answered);
  // Only this exact error text counts as cancelled; a save that failed for another reason does
  // not.
  round.cancelled = !result && result.error().text() == "cancelled::savepoint creation was cancelled";
  // An attempt to commit shows whether anything stayed staged: the engine has to refuse it with
  // `nothing_staged`. The head is read afterwards, so a probe that did commit also shows up as a
  // moved branch.
  auto probe = run_zarn(client, tree.path.string(), {"commit", "probe"});
  round.nothing_staged = !probe && has_code(probe.error(), codes::nothing_staged);
  auto head = read_branch_head(client, tree.path.string());
  // The history was new, so an unchanged branch is one that still has no head.
  round.branch_unchanged = head && !*head;
  round.no_temp_files = fs::is_empty(tree.path / ".zarn" / "tmp");
  round.peak_kib = tree_peak_kib();
  return round;
}

Round git_round(const Tree& tree, int delay_ms) {
  Round round;
  // The repository lies beside the tree and not in it, and is made anew for each round.
  fs::path git_dir = tree.path.parent_path() / (tree.name + ".git");
  fs::remove_all(git_dir);
  std::string dir_arg = "--git-dir=" + git_dir.string(), tree_arg = "--work-tree=" + tree.path.string();
  // Standard output goes to `out`, or nowhere.
  auto run = [&](std::vector<std::string> args, int out = -1) {
    // The pointers refer to the strings in `args`, which therefore must outlive the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out < 0) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid = 0;
    ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  auto wait = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  wait(run({"git", dir_arg, tree_arg, "init", "-q"}));
  auto started = Clock::now();
  pid_t add = run({"git", dir_arg, tree_arg, "add", "-A"});
  // Counted from just before the spawn, so the cost of starting git is part of the delay.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(delay_ms));
  // The child has not been waited for yet, so its process id is still its own even if it has
  // already ended.
  auto asked = Clock::now();
  ::kill(add, SIGINT);
  int status = wait(add);
  round.cancel_ms = ms_between(asked, Clock::now());
  // Ending by the signal or with a non-zero code counts as cancelled; only a normal exit with 0
  // does not.
  round.cancelled = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Staged afterwards: whatever the index lists.
  std::string list = (tree.path.parent_path() / (tree.name + ".staged")).string();
  int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  wait(run({"git", dir_arg, tree_arg, "ls-files", "--cached"}, fd));
  ::close(fd);
  // An index without entries lists nothing and leaves the file empty.
  round.nothing_staged = fs::file_size(list) == 0;
  round.branch_unchanged = true;  // git add moves no branch
  round.no_temp_files = !fs::exists(git_dir / "index.lock");
  round.peak_kib = tree_peak_kib();
  return round;
}

// Each round in a process of its own, so its peak memory is its own.
template <typename Body>
Round in_child(Body body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    Round round = body();
    (void)!::write(pipe_fds[1], &round, sizeof round);
    // Leaves without flushing the stdio buffers copied from the parent, whose pending text would
    // otherwise be printed twice.
    std::_Exit(0);
  }
  ::close(pipe_fds[1]);
  Round round;
  // The parent has closed its own write end by now, so a child that dies early gives end of file
  // here and not an endless wait. The struct is small enough for the pipe to pass it in one piece.
  bool got = ::read(pipe_fds[0], &round, sizeof round) == sizeof round;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) {
    std::fprintf(stderr, "a round failed\n");
    std::exit(1);
  }
  return round;
}

// Returns -1 for an empty list, which happens when no round was cancelled in time.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void report(const char* who, const std::vector<Round>& rounds) {
  std::vector<double> times;
  long peak = 0;
  int cancelled = 0, clean = 0, unmoved = 0, no_temp = 0;
  std::string each;
  for (const auto& round : rounds) {
    // A round that finished first stays out of the median but is named in the list and still
    // counts in the totals.
    if (round.cancel_ms >= 0) times.push_back(round.cancel_ms);
    each += (each.empty() ? "" : ", ") + (round.cancel_ms >= 0 ? std::to_string(static_cast<long>(round.cancel_ms)) : "done first");
    peak = std::max(peak, round.peak_kib);
    cancelled += round.cancelled;
    clean += round.nothing_staged;
    unmoved += round.branch_unchanged;
    no_temp += round.no_temp_files;
  }
  int n = static_cast<int>(rounds.size());
  std::printf("  %-8s cancel to answer: median %7.1f ms (rounds %s ms); cancelled %d/%d, nothing staged %d/%d, "
              "branch unchanged %d/%d, no temp files %d/%d, peak tree %ld KiB\n",
              who, median(times), each.c_str(), cancelled, n, clean, n, unmoved, n, no_temp, n, peak);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Flags come in pairs with their values; an unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    // At least three rounds are run, whatever smaller number is given.
    if (flag == "--rounds") options.rounds = std::max(3, std::atoi(argv[i + 1]));
    else if (flag == "--delay-ms") options.delay_ms = std::atoi(argv[i + 1]);
    else if (flag == "--git-delay-ms") options.git_delay_ms = std::atoi(argv[i + 1]);
    else if (flag == "--workdir") options.workdir = argv[i + 1];
    else if (flag == "--only") options.only = argv[i + 1];
  }
  auto engine = find_zarn_executable();
  if (!engine) {
    std::fprintf(stderr, "no zarn beside this program\n");
    return 1;
  }
  if (options.workdir.empty()) options.workdir = fs::temp_directory_path() / "savepoint-cancel-bench";
  fs::create_directories(options.workdir);
  struct Aim {
    const char* tree;
    const char* run;
  };
  // The "many" tree is used twice, with the cancel aimed first at a stage run and then at the
  // commit after the stages. The second time `make_tree` finds it ready.
  for (Aim aim : {Aim{"large", "commit"}, Aim{"many", "stage"}, Aim{"many", "commit"}}) {
    if (!options.only.empty() && options.only != aim.tree) continue;
    Tree tree = make_tree(options.workdir, aim.tree);
    std::printf("%s: %zu files, %.0f MiB; the cancel lands %d ms into the first `%s` run (git: %d ms into `git add -A`)\n",
                aim.tree, tree.files, static_cast<double>(tree.bytes) / (1 << 20), options.delay_ms, aim.run,
                options.git_delay_ms);
    std::vector<Round> ours, git;
    for (int r = 0; r < options.rounds; ++r) {
      auto corvane = [&] { return in_child([&] { return corvane_round(tree, *engine, aim.run, options.delay_ms); }); };
      auto plain = [&] { return in_child([&] { return git_round(tree, options.git_delay_ms); }); };
      // Swaps the order each round, so that neither tool always runs on the file cache the other
      // has just warmed.
      if (r % 2 == 0) {
        ours.push_back(corvane());
        git.push_back(plain());
      } else {
        git.push_back(plain());
        ours.push_back(corvane());
      }
    }
    report("corvane", ours);
    report("git", git);
    std::fflush(stdout);
  }
  return 0;
}
