#pragma once
// A small zarn project for the engine's fuzz targets: a scratch folder with
// two save points made by zarn's own commands, removed at exit. zarn reads its
// `.zarn` relative to the working directory, so each input runs inside the
// folder (InScratch), and the fuzzer's own relative paths hold between inputs.
#include "commands.hpp"
#include "worktree.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace corvane::fuzz {

inline std::string& zarn_scratch() {
  static std::string dir;
  return dir;
}

// The scratch folder is the working directory while one lives.
class InScratch {
 public:
  InScratch() : back_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (back_ < 0 || ::chdir(zarn_scratch().c_str()) != 0) std::abort();
  }
  ~InScratch() {
    if (::fchdir(back_) != 0) std::abort();
    ::close(back_);
  }
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

 private:
  int back_;
};

// Fixed commit times and repository id: the project's save points have the
// ids of the seed project's (make_zarn_seeds.sh makes the same one), so the
// seeds' position, depths and tree map name this project's own save points.
inline constexpr const char* kZarnSeedNow = "1700000000+60";
inline constexpr const char* kZarnSeedRepositoryId = "5eed5eed5eed5eed5eed5eed5eed5eed";

inline void zarn_scratch_project(const std::string& remote_url) {
  std::string base = zarn::getenv_str("TMPDIR");
  std::string tmpl = (base.empty() ? "/tmp" : base) + "/zarn-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  zarn_scratch() = tmpl;
  std::atexit([] { zarn::remove_tree(zarn_scratch()); });
  InScratch here;
  ::setenv("ZARN_TEST_NOW", kZarnSeedNow, 1);
  ::setenv("ZARN_TEST_REPO_ID", kZarnSeedRepositoryId, 1);
  zarn::global_init();
  // As zarn_two_savepoints in zarn_seed_project.sh.
  zarn::create_repository("main", "");
  zarn::mkdirs("notes");
  zarn::write_file_plain("notes/a.txt", "first\n");
  zarn::write_file_plain("b.txt", "keep\n");
  auto stage_and_commit = [](const std::string& note) {
    auto r = zarn::Repo::open(true);
    zarn::cmd_stage(*r, {"notes/a.txt"});
    zarn::cmd_stage(*r, {"b.txt"});
    zarn::cmd_commit(*r, note);
  };
  stage_and_commit("First savepoint");
  zarn::write_file_plain("notes/a.txt", "first\nsecond\n");
  ::unlink("b.txt");
  stage_and_commit("Second: edits and a removal");
  zarn::write_file_plain("b.txt", "keep\n");
  {
    auto r = zarn::Repo::open(true);
    zarn::cmd_status(*r, zarn::StatusMode::ScanReset);
  }
  if (!remote_url.empty()) {
    zarn::Config config = zarn::read_config();
    config.remote_url = remote_url;
    zarn::write_config(zarn::zarn_folder, config);
  }
  zarn::out().clear();
}

}  // namespace corvane::fuzz
