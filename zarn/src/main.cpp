// zarn: the version-control engine of Corvane, with the command line the application speaks.
#include "cancel.hpp"
#include "commands.hpp"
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

std::vector<std::string> rest(const Args& a, size_t from) {
  return std::vector<std::string>(a.v.begin() + static_cast<long>(std::min(from, a.size())), a.v.end());
}

void cmd_file(const Args& a) {
  if (a.size() < 2) usage("file info|write|hash");
  const std::string& sub = a[1];
  if (sub == "hash") {
    // Working files only; still refuse outside a repository.
    Repo::open(false);
    return cmd_file_hash(rest(a, 2));
  }
  if (sub == "write" && a.size() == 3 && a[2] == "--stdin") {
    // Many versions in one run: per file its revision, its path there and the output file, each
    // field ended by a NUL byte.
    std::string input = read_stdin();
    std::vector<std::string> fields;  // empty ones kept: a lost field must not shift the others
    for (size_t pos = 0; pos < input.size();) {
      size_t end = std::min(input.find('\0', pos), input.size());
      fields.push_back(input.substr(pos, end - pos));
      pos = end + 1;
    }
    bool whole = fields.size() % 3 == 0 && std::none_of(fields.begin(), fields.end(), [](auto& f) { return f.empty(); });
    if (!whole) usage("file write --stdin: <revision> NUL <path> NUL <output> NUL, per file");
    std::vector<FileWrite> writes;
    for (size_t i = 0; i < fields.size(); i += 3) writes.push_back({fields[i], fields[i + 1], fields[i + 2]});
    auto r = Repo::open(false);
    return cmd_file_write_many(*r, writes);
  }
  if (a.size() < 4 || a[2] != "--revision") usage("file " + sub + " --revision <rev> …");
  auto r = Repo::open(false);
  const std::string& rev = a[3];
  if (sub == "info") {
    if (a.size() == 6 && a[4] == "--targets") {
      auto text = read_file(a[5]);
      if (!text) throw Fail("cannot read the targets file " + a[5]);
      std::vector<std::string> paths;
      size_t pos = 0;
      while (pos <= text->size()) {
        size_t e = text->find('\n', pos);
        if (e == std::string::npos) e = text->size();
        std::string line = text->substr(pos, e - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) paths.push_back(unquote_path(line));  // quoted by the rule of the output
        pos = e + 1;
      }
      return cmd_file_info(*r, rev, paths);
    }
    return cmd_file_info(*r, rev, rest(a, 4));
  }
  if (sub == "write") {
    if (a.size() != 8 || a[4] != "--path" || a[6] != "--output")
      usage("file write --revision <rev> --path <path> --output <file>");
    return cmd_file_write(*r, rev, a[5], a[7]);
  }
  usage("file " + sub);
}

void branch_history(Repo& r, const Args& a, const std::string& branch, size_t n) {
  if (n == 0) return;
  if (has_online_remote(r, a)) {
    remote_history_branch(r, branch, n);
    return;
  }
  if (auto head = branch_head(r.git(), branch)) cmd_history_from(r.git(), *head, n);
}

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
int run_command(const Args& a) {
  if (a.size() == 0) usage("zarn <command> …");
  const std::string& c = a[0];
  if (c == "status") {
    if (a.size() == 1) {
      auto r = Repo::open(false);
      cmd_status(*r, StatusMode::Plain);
      // Offline the branch head is this repository's own, so the caller that compares it with
      // the position needs no history run of its own.
      if (a.offline) {
        auto head = r->head();
        out() += "Head " + (head ? oid_hex(*head) : zero_hex()) + "\n";
      }
      return 0;
    }
    std::set<std::string> flags(a.v.begin() + 1, a.v.end());
    if (flags == std::set<std::string>{"--check-dirty"}) {
      auto r = Repo::open(false);
      cmd_status(*r, StatusMode::CheckDirty);
      return 0;
    }
    if (flags.count("--scan") && flags.size() == a.size() - 1) {
      auto r = Repo::open(true);
      cmd_status(*r, StatusMode::ScanReset);
      return 0;
    }
    usage("status [--scan --reset | --check-dirty]");
  }
  if (c == "dirty") {
    auto r = Repo::open(true);
    cmd_dirty(*r, rest(a, 1));
    return 0;
  }
  if (c == "history") {
    if (a.size() == 3 && a[1] == "--head") {
      // The current branch, without a status run to learn its name first.
      size_t n = parse_count(a[2]);
      auto r = Repo::open(false, ObjectOrder::LooseFirst);
      branch_history(*r, a, r->config().branch, n);
      return 0;
    }
    if (a.size() != 4) usage("history --branch <branch> <count> | --revision <hash> <count> | --head <count>");
    size_t n = parse_count(a[3]);
    auto r = Repo::open(false, ObjectOrder::LooseFirst);
    if (a[1] == "--branch") {
      branch_history(*r, a, a[2], n);
      return 0;
    }
    if (a[1] == "--revision") {
      CommitPtr start;
      try {
        start = r->resolve(a[2]);
      } catch (const Fail&) {
        auto use = [](git_repository* repo, git_commit* c, size_t count) {
          if (count > 0) cmd_history_from(repo, *git_commit_id(c), count);
        };
        if (has_online_remote(*r, a) && with_remote_revision(*r, a[2], use, n)) return 0;
        throw;
      }
      if (n > 0) cmd_history_from(r->git(), *git_commit_id(start.get()), n);
      return 0;
    }
    usage("history --branch|--revision");
  }
  if (c == "revision") {
    if (a.size() >= 3 && a[1] == "info") {
      bool delta = a.size() == 4 && a[3] == "--delta";
      if (a.size() != 3 && !delta) usage("revision info <hash> [--delta]");
      auto r = Repo::open(false);
      CommitPtr c;
      try {
        c = r->resolve(a[2]);
      } catch (const Fail&) {
        auto use = [](git_repository* repo, git_commit* cm, size_t d) { cmd_revision_info(repo, cm, d != 0); };
        if (has_online_remote(*r, a) && with_remote_revision(*r, a[2], use, delta ? 1 : 0)) return 0;
        throw;
      }
      cmd_revision_info(r->git(), c.get(), delta);
      return 0;
    }
    if (a.size() >= 3 && a[1] == "sync") {
      bool reset = a.size() == 4 && a[3] == "--reset";
      if (a.size() != 3 && !reset) usage("revision sync <hash> [--reset]");
      auto r = Repo::open(true);
      std::optional<std::string> unread;
      if (has_online_remote(*r, a)) unread = remote_sync_fetch(*r);
      CommitPtr target;
      try {
        target = r->resolve(a[2]);
      } catch (const Fail&) {
        // A save point only the server has: why it could not be fetched is the answer.
        if (unread) throw Fail(*unread);
        throw;
      }
      sync_worktree(*r, oid_hex(*git_commit_id(target.get())), reset);
      return 0;
    }
    usage("revision info|sync <hash>");
  }
  if (c == "stage") {
    if (a.size() == 3 && a[1] == "--scan" && a[2] == "--stdin") {
      std::vector<std::string> paths = split_nul(read_stdin());
      auto r = Repo::open(true);
      cmd_stage(*r, paths);
      return 0;
    }
    if (a.size() == 3 && a[1] == "--scan") {
      auto r = Repo::open(true);
      cmd_stage(*r, {a[2]});
      return 0;
    }
    usage("stage --scan <path> | stage --scan --stdin");
  }
  if (c == "unstage") {
    auto r = Repo::open(true);
    if (a.size() == 2 && a[1] == "--all") clear_staged();
    else cmd_unstage(*r, rest(a, 1));
    return 0;
  }
  if (c == "commit") {
    std::string message;
    std::vector<std::string> stage_first;
    if (a.size() == 2 && a[1] == "--stage-stdin") {
      // The note, a NUL, then the paths to stage first: a save point of a few paths is one run.
      std::string input = read_stdin();
      size_t end = input.find('\0');
      message = input.substr(0, end);
      if (end != std::string::npos) stage_first = split_nul(input.substr(end + 1));
    } else if (a.size() == 2 && a[1] == "--message-stdin") message = read_stdin();
    else if (a.size() == 3 && a[1] == "--message-file") {
      auto text = read_file(a[2]);
      if (!text) throw Fail("Invalid message: cannot read the message file " + a[2] + ": " + std::strerror(errno));
      message = std::move(*text);
    } else if (a.size() == 2) message = a[1];
    else usage("commit <message> | commit --message-stdin | commit --message-file <file> | commit --stage-stdin");
    if (message.find('\0') != std::string::npos) throw Fail("Invalid message: it holds a NUL character");
    auto r = Repo::open(true);
    if (!stage_first.empty()) cmd_stage(*r, stage_first);
    cmd_commit(*r, message);
    return 0;
  }
  if (c == "branch") {
    if (a.size() != 2 || a[1] != "push") usage("branch push");
    if (a.offline) throw Fail("branch push needs the server: it cannot run with --offline");
    auto r = Repo::open(true);
    cmd_push(*r);
    return 0;
  }
  if (c == "repository") {
    if (a.size() == 2 && a[1] == "verify") {
      auto r = Repo::open(false);
      cmd_verify(*r);
      return 0;
    }
    if (a.size() == 2 && a[1] == "gc") {
      auto r = Repo::open(true);
      cmd_gc(*r);
      return 0;
    }
    if (a.size() == 3 && a[1] == "create") {
      const std::string& x = a[2];
      if (x.find("://") != std::string::npos) {
        if (a.offline) throw Fail("Failed connecting to remote " + x + ": cannot clone with --offline");
        std::string name = x.substr(x.rfind('/') + 1);
        create_repository(name, x);
      } else {
        if (x.empty()) usage("repository create <name>");
        create_repository(x, "");
      }
      return 0;
    }
    usage("repository verify|gc|create <name>");
  }
  if (c == "file") {
    cmd_file(a);
    return 0;
  }
  if (seams::run_fixture_command(a)) return 0;
  usage("unknown command " + c);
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
  zarn::Args a;
  for (int i = 1; i < argc; ++i) a.v.emplace_back(argv[i]);
  zarn::seams::start_run(a.v);
  if (!a.v.empty() && a.v.back() == "--offline") {
    a.v.pop_back();
    a.offline = true;
  }
  if (!a.v.empty()) zarn::set_run_command(a.v.front());
  int code = 0;
  // libgit2's global state (filters, TLS, search paths) goes before exit, so a leak checker sees
  // only what a command itself failed to free.
  struct Shutdown {
    ~Shutdown() { git_libgit2_shutdown(); }
  };
  try {
    zarn::global_init();
    Shutdown shutdown;
    code = zarn::run_command(a);
    zarn::write_fully(1, zarn::seams::as_written(std::move(zarn::out())));
  } catch (const zarn::Fail& f) {
    std::string m = std::string("[Error] ") + f.what() + "\n";
    (void)!::write(2, m.data(), m.size());
    code = 1;
  } catch (const std::exception& e) {
    std::string m = std::string("[Error] internal error: ") + e.what() + "\n";
    (void)!::write(2, m.data(), m.size());
    code = 1;
  }
  zarn::seams::end_run(code);
  return code;
}
