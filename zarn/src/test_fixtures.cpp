// The fixture commands the suites build their states with (a loopback server, long histories,
// the plugins' fragment folder). Compiled only into `zarn-test`, like the hooks of
// test_seams.cpp, so the engine that ships neither answers them nor carries their code.
#include "test_seams.hpp"

#include "repo.hpp"
#include "util.hpp"
#include "worktree.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Sets up repositories, histories and a running git server for the suites, each by one command
// named in args[0]. run_fixture_command picks the function for that name, and the commands that
// change a project open its Repo first. Progress goes to out(), while failures leave as Fail
// exceptions rather than return values. Cleanup therefore comes before the throw wherever a
// libgit2 handle or a half-built folder is held.
extern char** environ;

namespace zarn::seams {

namespace {

[[noreturn]] void usage(const std::string& what) { throw Fail("Usage error: " + what); }

// Takes argv by value because posix_spawnp wants writable, null-terminated strings, and these
// copies live until the child has ended. The program is looked up in PATH and inherits the
// environment.
int run_wait(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
    throw Fail("cannot run " + argv[0]);
  int status = 0;
  // A signal can interrupt the wait. Giving up then would leave status at 0 and report success for
  // a child still running.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by a signal has no exit code and counts as 128, so callers that test for nonzero
  // see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void test_serve(const Args& args) {
  std::string root, listen = "127.0.0.2", port, pidfile;
  // Options come in pairs after the command name, so i steps over name and value together.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--root") root = args[i + 1];
    else if (args[i] == "--listen") listen = args[i + 1];
    else if (args[i] == "--port") port = args[i + 1];
    else if (args[i] == "--pid-file") pidfile = args[i + 1];
    else throw Fail("test-serve: unknown option " + args[i]);
  }
  if (root.empty() || port.empty() || pidfile.empty())
    throw Fail("usage: zarn test-serve --root DIR --listen ADDR --port P --pid-file F");
  // With --detach the command returns while the daemon runs on in the background, so exit code 0
  // does not yet mean that it accepts connections.
  int rc = run_wait({"git", "daemon", "--reuseaddr", "--export-all", "--enable=receive-pack", "--informative-errors",
                     "--base-path=" + root, "--listen=" + listen, "--port=" + port, "--pid-file=" + pidfile, "--detach",
                     root});
  if (rc != 0) throw Fail("git daemon failed with exit code " + std::to_string(rc));
  // Wait until it accepts connections.
  for (int i = 0; i < 100; ++i) {
    try {
      // A Fail means not ready yet: up to 100 tries with 50 ms between them, about 5 seconds plus
      // the time of the probes.
      probe_remote("grpc://" + listen + ":" + port + "/x");
      out() += "serving " + root + " at " + listen + ":" + port + "\n";
      return;
    } catch (const Fail&) {
      ::usleep(50000);
    }
  }
  throw Fail("git daemon did not start listening");
}

void test_server_repo(const std::string& dir, const std::string& name) {
  git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
  options.initial_head = "main";
  RepoPtr repo;
  gitcheck(git_repository_init_ext(&repo, (dir + "/" + name).c_str(), &options), "cannot create server repository");
  git_config* settings = nullptr;
  gitcheck(git_repository_config(&settings, repo.get()), "cannot open config");
  // The result is kept so that settings is freed before gitcheck can throw.
  int rc = git_config_set_bool(settings, "receive.denyNonFastForwards", 1);
  git_config_free(settings);
  gitcheck(rc, "cannot write config");
  out() += "created " + dir + "/" + name + "\n";
}

void fake_history(Repo& repo, size_t count) {
  auto head = repo.head();
  std::string head_hex = head ? oid_hex(*head) : "";
  // Without a head, head_hex is empty and the position must be empty too.
  if (head_hex != repo.position()) throw Fail("Invalid head: the current revision is not the branch head");
  TreePtr base = repo.current_tree();
  std::string content;
  for (size_t i = 1; i <= count; ++i) {
    content = "fake save point " + std::to_string(i) + "\n";
    git_oid blob;
    gitcheck(git_blob_create_from_buffer(&blob, repo.git(), content.data(), content.size()), "cannot write blob");
    git_treebuilder* builder = nullptr;
    // Every tree starts from the same base, not from the previous save point. Only
    // fake-history.txt differs, and the insert replaces an entry of that name.
    gitcheck(git_treebuilder_new(&builder, repo.git(), base.get()), "cannot build tree");
    gitcheck(git_treebuilder_insert(nullptr, builder, "fake-history.txt", &blob, GIT_FILEMODE_BLOB),
             "cannot build tree");
    git_oid tree_id;
    int rc = git_treebuilder_write(&tree_id, builder);
    git_treebuilder_free(builder);
    gitcheck(rc, "cannot write tree");
    // The new commit becomes the parent of the next one, so a count of 3 gives a chain of three on
    // top of the old head.
    head = commit_tree(repo, tree_id, "Fake save point " + std::to_string(i), head);
    ::unlink(pending_path);
  }
  if (count > 0) {
    // Only the last text reaches the working folder, matching the new head. A count of 0 leaves
    // the folder alone.
    write_file_atomic("fake-history.txt", content);
    invalidate_quick();
  }
  out() += "created " + std::to_string(count) + " save points\n";
}

// `.zarn/immutable/fragments/<hash>`: every saved file version once, named by the Hash that
// `file info` reports, read-only. Built aside and swapped in, so a reader sees the old set or the
// new one.
void fill_immutable(Repo& repo) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier process with
  // the same id may have left.
  std::string build = std::string(temporary_folder) + "/immutable-" + std::to_string(::getpid());
  remove_tree(build);
  mkdirs(build + "/fragments");
  size_t count = 0;
  auto skip = [](const git_oid&) {};
  auto copy = [&](const git_oid& id) {
    std::string file = build + "/fragments/" + oid_hex(id);
    write_blob_file(repo.odb(), id, file);
    if (::chmod(file.c_str(), 0444) != 0) throw Fail("cannot protect " + file + ": " + std::strerror(errno));
    ++count;
  };
  try {
    for_each_reachable(repo, skip, skip, copy);
    // An existing set is exchanged in one step; the old one then sits at `build` and goes.
    bool had = path_lexists(".zarn/immutable");
    // RENAME_EXCHANGE needs both paths to exist, so a first fill uses a plain rename.
    int rc = had ? ::renameat2(AT_FDCWD, build.c_str(), AT_FDCWD, ".zarn/immutable", RENAME_EXCHANGE)
                 : ::rename(build.c_str(), ".zarn/immutable");
    if (rc != 0) throw Fail(std::string("cannot replace .zarn/immutable: ") + std::strerror(errno));
    remove_tree(build);
  } catch (...) {
    remove_tree(build);
    throw;
  }
  out() += "filled .zarn/immutable with " + std::to_string(count) + " fragments\n";
}

}  // namespace

bool run_fixture_command(const Args& args) {
  const std::string& name = args[0];
  if (name == "test-serve") {
    test_serve(args);
  } else if (name == "test-server-repo") {
    if (args.size() != 3) usage("test-server-repo DIR NAME");
    test_server_repo(args[1], args[2]);
  } else if (name == "test-fake-history") {
    if (args.size() != 2) usage("test-fake-history N");
    auto repo = Repo::open(true);
    fake_history(*repo, parse_count(args[1]));
  } else if (name == "test-set-remote") {
    if (args.size() != 2) usage("test-set-remote URL");
    auto repo = Repo::open(true);
    // The whole config is read and written back, so the other settings keep their values.
    Config config = repo->config();
    config.remote_url = args[1];
    write_config(zarn_folder, config);
  } else if (name == "test-fill-immutable") {
    if (args.size() != 1) usage("test-fill-immutable");
    auto repo = Repo::open(true);
    fill_immutable(*repo);
  } else {
    return false;
  }
  return true;
}

}  // namespace zarn::seams
