// zarn: the version-control engine of Corvane, with the command line the application speaks.
#include "cancel.hpp"
#include "commands.hpp"
#include "revision_sync.hpp"
#include "staging.hpp"
#include "test_seams.hpp"
#include "worktree.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

namespace zarn {

namespace {

[[noreturn]] void usage(const std::string& what) { throw Fail("Usage error: " + what); }

std::vector<std::string> rest(const Args& args, size_t from) {
  return std::vector<std::string>(args.words.begin() + static_cast<long>(std::min(from, args.size())), args.words.end());
}

// Per file its revision, its path there and the output file, each field ended by a NUL byte.
std::vector<FileWrite> read_file_writes() {
  std::string input = read_stdin();
  std::vector<std::string> fields;  // empty ones kept: a lost field must not shift the others
  for (size_t pos = 0; pos < input.size();) {
    size_t end = std::min(input.find('\0', pos), input.size());
    fields.push_back(input.substr(pos, end - pos));
    pos = end + 1;
  }
  bool whole = fields.size() % 3 == 0 &&
               std::none_of(fields.begin(), fields.end(), [](const std::string& field) { return field.empty(); });
  if (!whole) usage("file write --stdin: <revision> NUL <path> NUL <output> NUL, per file");
  std::vector<FileWrite> writes;
  for (size_t i = 0; i < fields.size(); i += 3) writes.push_back({fields[i], fields[i + 1], fields[i + 2]});
  return writes;
}

// One path a line, quoted by the rule of the output; blank lines and CR line ends are dropped.
std::vector<std::string> read_targets_file(const std::string& file) {
  auto text = read_file(file);
  if (!text) throw Fail("cannot read the targets file " + file);
  std::vector<std::string> paths;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(unquote_path(line));
    pos = end + 1;
  }
  return paths;
}

void run_file(const Args& args) {
  if (args.size() < 2) usage("file info|write|hash");
  const std::string& sub = args[1];
  if (sub == "hash") {
    // Working files only; still refuse outside a repository.
    Repo::open(false);
    return cmd_file_hash(rest(args, 2));
  }
  if (sub == "write" && args.size() == 3 && args[2] == "--stdin") {
    std::vector<FileWrite> writes = read_file_writes();
    auto repo = Repo::open(false);
    return cmd_file_write_many(*repo, writes);
  }
  if (args.size() < 4 || args[2] != "--revision") usage("file " + sub + " --revision <rev> …");
  auto repo = Repo::open(false);
  const std::string& rev = args[3];
  if (sub == "info") {
    if (args.size() == 6 && args[4] == "--targets") return cmd_file_info(*repo, rev, read_targets_file(args[5]));
    return cmd_file_info(*repo, rev, rest(args, 4));
  }
  if (sub == "write") {
    if (args.size() != 8 || args[4] != "--path" || args[6] != "--output")
      usage("file write --revision <rev> --path <path> --output <file>");
    return cmd_file_write(*repo, rev, args[5], args[7]);
  }
  usage("file " + sub);
}

void branch_history(Repo& repo, const Args& args, const std::string& branch, size_t count) {
  if (count == 0) return;
  if (has_online_remote(repo, args)) {
    remote_history_branch(repo, branch, count);
    return;
  }
  if (auto head = branch_head(repo.git(), branch)) cmd_history_from(repo.git(), *head, count);
}

void run_status(const Args& args) {
  if (args.size() == 1) {
    auto repo = Repo::open(false);
    cmd_status(*repo, StatusMode::Plain);
    // Offline the branch head is this repository's own, so the caller that compares it with
    // the position needs no history run of its own.
    if (args.offline) {
      auto head = repo->head();
      out() += "Head " + (head ? oid_hex(*head) : zero_hex()) + "\n";
    }
    return;
  }
  std::set<std::string> flags(args.words.begin() + 1, args.words.end());
  if (flags == std::set<std::string>{"--check-dirty"}) {
    auto repo = Repo::open(false);
    return cmd_status(*repo, StatusMode::CheckDirty);
  }
  if (flags.count("--scan") && flags.size() == args.size() - 1) {
    auto repo = Repo::open(true);
    return cmd_status(*repo, StatusMode::ScanReset);
  }
  usage("status [--scan --reset | --check-dirty]");
}

void run_dirty(const Args& args) {
  auto repo = Repo::open(true);
  cmd_dirty(*repo, rest(args, 1));
}

void run_history(const Args& args) {
  if (args.size() == 3 && args[1] == "--head") {
    // The current branch, without a status run to learn its name first.
    size_t count = parse_count(args[2]);
    auto repo = Repo::open(false, ObjectOrder::LooseFirst);
    return branch_history(*repo, args, repo->config().branch, count);
  }
  if (args.size() != 4) usage("history --branch <branch> <count> | --revision <hash> <count> | --head <count>");
  size_t count = parse_count(args[3]);
  auto repo = Repo::open(false, ObjectOrder::LooseFirst);
  if (args[1] == "--branch") return branch_history(*repo, args, args[2], count);
  if (args[1] == "--revision") {
    CommitPtr start;
    try {
      start = repo->resolve(args[2]);
    } catch (const Fail&) {
      auto use = [](git_repository* git, git_commit* commit, size_t wanted) {
        if (wanted > 0) cmd_history_from(git, *git_commit_id(commit), wanted);
      };
      if (has_online_remote(*repo, args) && with_remote_revision(*repo, args[2], use, count)) return;
      throw;
    }
    if (count > 0) cmd_history_from(repo->git(), *git_commit_id(start.get()), count);
    return;
  }
  usage("history --branch|--revision");
}

void run_revision_info(const Args& args) {
  const RevisionInfo what = args.size() == 4 && args[3] == "--delta"                                  ? RevisionInfo::Delta
                            : args.size() == 5 && args[3] == "--delta" && args[4] == "--to-show" ? RevisionInfo::ShownDelta
                                                                                                 : RevisionInfo::Record;
  if (args.size() != 3 && what == RevisionInfo::Record) usage("revision info <hash> [--delta [--to-show]]");
  // A delta reads trees alone, and every save point but a fetched or collected one keeps its
  // trees loose: asked first, they cost no miss in every staging run's pack index.
  auto repo = Repo::open(false, ObjectOrder::LooseFirst);
  CommitPtr commit;
  try {
    commit = repo->resolve(args[2]);
  } catch (const Fail&) {
    auto use = [](git_repository* git, git_commit* found, size_t info) {
      cmd_revision_info(git, found, static_cast<RevisionInfo>(info));
    };
    if (has_online_remote(*repo, args) && with_remote_revision(*repo, args[2], use, static_cast<size_t>(what))) return;
    throw;
  }
  cmd_revision_info(repo->git(), commit.get(), what);
}

void run_revision_sync(const Args& args) {
  bool reset = args.size() == 4 && args[3] == "--reset";
  if (args.size() != 3 && !reset) usage("revision sync <hash> [--reset]");
  auto repo = Repo::open(true);
  SyncFetch server;
  if (has_online_remote(*repo, args)) server = remote_sync_fetch(*repo);
  CommitPtr target;
  try {
    target = repo->resolve(args[2]);
  } catch (const Fail&) {
    // A save point only the server has: why it could not be fetched is the answer.
    if (server.unread) throw Fail(*server.unread);
    if (!server.ahead || !(target = find_commit(server.ahead->fetched.repo.get(), args[2]))) throw;
  }
  sync_worktree(*repo, target.get(), reset, server.ahead.get());
}

void run_revision(const Args& args) {
  if (args.size() >= 3 && args[1] == "info") return run_revision_info(args);
  if (args.size() >= 3 && args[1] == "sync") return run_revision_sync(args);
  usage("revision info|sync <hash>");
}

void run_stage(const Args& args) {
  if (args.size() == 3 && args[1] == "--scan" && args[2] == "--stdin") {
    std::vector<std::string> paths = split_nul(read_stdin());
    auto repo = Repo::open(true);
    return cmd_stage(*repo, paths);
  }
  if (args.size() == 3 && args[1] == "--scan") {
    auto repo = Repo::open(true);
    return cmd_stage(*repo, {args[2]});
  }
  usage("stage --scan <path> | stage --scan --stdin");
}

void run_unstage(const Args& args) {
  auto repo = Repo::open(true);
  if (args.size() == 2 && args[1] == "--all") clear_staged();
  else cmd_unstage(*repo, rest(args, 1));
}

struct CommitInput {
  std::string message;
  std::vector<std::string> stage_first;
};

CommitInput read_commit_input(const Args& args) {
  CommitInput input;
  if (args.size() == 2 && args[1] == "--stage-stdin") {
    // The note, a NUL, then the paths to stage first: a save point of a few paths is one run.
    std::string text = read_stdin();
    size_t end = text.find('\0');
    input.message = text.substr(0, end);
    if (end != std::string::npos) input.stage_first = split_nul(text.substr(end + 1));
  } else if (args.size() == 2 && args[1] == "--message-stdin") {
    input.message = read_stdin();
  } else if (args.size() == 3 && args[1] == "--message-file") {
    auto text = read_file(args[2]);
    if (!text) throw Fail("Invalid message: cannot read the message file " + args[2] + ": " + std::strerror(errno));
    input.message = std::move(*text);
  } else if (args.size() == 2) {
    input.message = args[1];
  } else {
    usage("commit <message> | commit --message-stdin | commit --message-file <file> | commit --stage-stdin");
  }
  return input;
}

void run_commit(const Args& args) {
  CommitInput input = read_commit_input(args);
  if (input.message.find('\0') != std::string::npos) throw Fail("Invalid message: it holds a NUL character");
  auto repo = Repo::open(true);
  if (!input.stage_first.empty()) cmd_stage(*repo, input.stage_first);
  cmd_commit(*repo, input.message);
}

void run_branch(const Args& args) {
  if (args.size() != 2 || args[1] != "push") usage("branch push");
  if (args.offline) throw Fail("branch push needs the server: it cannot run with --offline");
  auto repo = Repo::open(true);
  cmd_push(*repo);
}

void run_repository_create(const Args& args) {
  const std::string& name_or_url = args[2];
  if (name_or_url.find("://") != std::string::npos) {
    if (args.offline) throw Fail("Failed connecting to remote " + name_or_url + ": cannot clone with --offline");
    std::string name = name_or_url.substr(name_or_url.rfind('/') + 1);
    return create_repository(name, name_or_url);
  }
  if (name_or_url.empty()) usage("repository create <name>");
  create_repository(name_or_url, "");
}

void run_repository(const Args& args) {
  if (args.size() == 2 && args[1] == "verify") {
    auto repo = Repo::open(false);
    return cmd_verify(*repo);
  }
  if (args.size() == 2 && args[1] == "gc") {
    auto repo = Repo::open(true);
    return cmd_gc(*repo);
  }
  if (args.size() == 3 && args[1] == "create") return run_repository_create(args);
  usage("repository verify|gc|create <name>");
}

struct Command {
  std::string_view name;
  void (*run)(const Args& args);  // checks its own arguments; a run that returns succeeded
};

constexpr Command commands[] = {
    {"status", run_status},
    {"dirty", run_dirty},
    {"history", run_history},
    {"revision", run_revision},
    {"stage", run_stage},
    {"unstage", run_unstage},
    {"commit", run_commit},
    {"branch", run_branch},
    {"repository", run_repository},
    {"file", run_file},
};

}  // namespace

// The command line. Every argument is one name or text as it stands: no quoting, no splitting.
// Forms beyond one argument per item, for what an argument list cannot carry or carry cheaply:
//   stage --scan <path>          one path; a path equal to an option is given as "./--stdin"
//   stage --scan --stdin         the paths on standard input, each ended by a NUL byte (the last
//                                NUL may be left out); one run, one journal batch for them all
//   history --head <count>       the newest save points of the current branch
//   commit <message>             the note as one argument (bounded by the system's argument size)
//   commit --message-stdin       the note is the whole of standard input, any length
//   commit --message-file <file> the note is the whole file
//   file write --stdin           many versions: per file its revision, path and output file,
//                                each ended by a NUL byte; stops at the first that fails
//   commit --stage-stdin         standard input holds the note, a NUL byte, then paths as for
//                                `stage --scan --stdin`: they are staged, then committed, in one run
//   unstage --all                drops every staged change in one step (a name "--all" is given
//                                as "./--all")
// A stage or commit run stops on SIGTERM (see cancel.hpp): "[Error] Cancelled: …", nothing staged
// by it and no branch moved, unless the commit had already begun to move the branch.
// A note holding a NUL byte is refused ("Invalid message: …"): a history record cannot hold one.
//
// Output lines that hold a path print it plain unless it needs quoting (see quote_path in
// util.hpp): then it is written in double quotes with C escapes, so that white space at either
// end, line breaks, tabs and bytes that are not UTF-8 survive the line format.
int run_command(const Args& args) {
  if (args.size() == 0) usage("zarn <command> …");
  const std::string& name = args[0];
  for (const Command& command : commands) {
    if (command.name != name) continue;
    command.run(args);
    return 0;
  }
  if (seams::run_fixture_command(args)) return 0;
  usage("unknown command " + name);
}

}  // namespace zarn

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  zarn::install_cancel_handler();
  // A run lives for milliseconds, and a page the heap gives back costs a fault when it is taken
  // again: keep freed memory (libgit2's zlib states, the maps of a tree) for reuse until exit,
  // leaving only large buffers to come and go on their own.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 1 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  zarn::Args args;
  for (int i = 1; i < argc; ++i) args.words.emplace_back(argv[i]);
  zarn::seams::start_run(args.words);
  if (!args.words.empty() && args.words.back() == "--offline") {
    args.words.pop_back();
    args.offline = true;
  }
  if (!args.words.empty() && args.words.back() == "--progress") {
    args.words.pop_back();
    zarn::enable_progress();
  }
  if (!args.words.empty()) zarn::set_run_command(args.words.front());
  int code = 0;
  // libgit2's global state (filters, TLS, search paths) goes before exit, so a leak checker sees
  // only what a command itself failed to free.
  struct Shutdown {
    ~Shutdown() { git_libgit2_shutdown(); }
  };
  try {
    zarn::global_init();
    Shutdown shutdown;
    code = zarn::run_command(args);
    zarn::write_fully(1, zarn::seams::as_written(std::move(zarn::out())));
  } catch (const zarn::Fail& failure) {
    std::string coded = failure.code ? std::string(failure.code) + "::" : "";
    std::string line = "[Error] " + coded + failure.what() + "\n";
    (void)!::write(2, line.data(), line.size());
    code = 1;
  } catch (const std::exception& error) {
    std::string line = std::string("[Error] internal error: ") + error.what() + "\n";
    (void)!::write(2, line.data(), line.size());
    code = 1;
  }
  zarn::seams::end_run(code);
  return code;
}
