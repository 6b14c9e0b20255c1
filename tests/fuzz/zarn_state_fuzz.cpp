// The engine's readers of its `.zarn` folder, which travels with the user's
// project and so may arrive damaged: the first byte chooses the file, the
// rest is its content, read by the engine's own code in a small project (two
// save points). A damaged file must end the run with an error or be taken as
// absent, never crash, hang or allocate beyond its own size.
#include "fuzz_support.hpp"
#include "zarn_project.hpp"

#include "scan.hpp"
#include "staging.hpp"

#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>

using namespace corvane;

namespace {

// The files a choice byte names, in this order (seeds depend on it).
constexpr const char* kFiles[] = {zarn::config_path, zarn::scan_path,  zarn::staged_path,   zarn::tree_map_path,
                                  zarn::depths_path, zarn::dirty_path, zarn::position_path, zarn::pending_path};
constexpr std::size_t kFileCount = sizeof kFiles / sizeof kFiles[0];

// The project's `.zarn/state` and config as the save points left them; each
// input starts from them again.
std::map<std::string, std::string>& kept() {
  static std::map<std::string, std::string> files;
  return files;
}

std::vector<std::string> state_files() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(".zarn/state")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::string_view(e->d_name) != "lock") names.push_back(std::string(".zarn/state/") + e->d_name);
    ::closedir(d);
  }
  return names;
}

// The branch a commit from a damaged journal moves.
constexpr const char* kBranch = ".zarn/git/refs/heads/main";

void keep_project() {
  fuzz::zarn_scratch_project("");
  fuzz::InScratch here;
  kept()[zarn::config_path] = *zarn::read_file(zarn::config_path);
  kept()[kBranch] = *zarn::read_file(kBranch);
  for (const std::string& path : state_files()) kept()[path] = *zarn::read_file(path);
}

void restore_project() {
  for (const std::string& path : state_files())
    if (!kept().contains(path)) ::unlink(path.c_str());
  for (const auto& [path, bytes] : kept()) zarn::write_file_plain(path, bytes);
}

void read_scan() {
  if (auto scan = zarn::ScanReader::open()) {
    while (scan->step()) (void)scan->path();
    (void)scan->whole();
  }
  if (auto scan = zarn::ScanReader::open())
    for (const char* path : {"b.txt", "notes/a.txt", "z"}) (void)scan->find(path);
}

void read_journal() {
  zarn::StagedJournal journal = zarn::StagedJournal::load();
  for (std::size_t i = 0; i < journal.size(); ++i) {
    zarn::StagedOp op = journal.op(i);
    fuzz::require(op.path == journal.path(i), "a record's path is the journal's path of it");
  }
  const zarn::StagedLookup lookup(journal);
  // The commit's sorted reading and a stage run's lookup decide every path alike.
  zarn::JournalByPath::load().for_each([&](std::string_view path, const zarn::StagedOp* op) {
    const std::optional<zarn::StagedOp> looked_up = path.empty() ? std::nullopt : lookup.file(path);
    fuzz::require(looked_up.has_value() == (op != nullptr), "the sorted journal decides a path as the lookup does");
    if (op) fuzz::require(git_oid_equal(&looked_up->oid, &op->oid), "both take the same record of a path");
  });
  // The one reader of the whole journal: a commit of what it holds.
  auto repo = zarn::Repo::open(true);
  zarn::cmd_commit(*repo, "From the journal");
}

void read_tree_map(std::string_view bytes) {
  // The map is kept for one tree: ask for the tree it names, so its entries are read.
  git_oid tree{};
  if (bytes.size() >= 8 + GIT_OID_RAWSZ) std::memcpy(tree.id, bytes.data() + 8, GIT_OID_RAWSZ);
  if (auto map = zarn::TreeMapFile::load(tree)) {
    std::string_view path;
    git_oid id;
    while (map->next(path, id)) {}
    if (map->complete()) (void)map->dirs();
  }
}

// What a run of the application reads: the repository, its position and
// depth, and the quick status from the scan, the dirty list and the tree map.
void open_and_status(bool mutating) {
  auto repo = zarn::Repo::open(mutating);
  if (auto head = repo->head()) (void)repo->depth(*head);
  zarn::cmd_status(*repo, zarn::StatusMode::CheckDirty);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (keep_project(), true);
  (void)ready;
  if (size == 0) return 0;
  const std::size_t choice = data[0] % kFileCount;
  const bool mutating = data[0] & 0x80;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  fuzz::InScratch here;
  zarn::write_file_plain(kFiles[choice], bytes);
  try {
    switch (choice) {
      case 1: read_scan(); break;
      case 2: read_journal(); break;
      case 3: read_tree_map(bytes); break;
      default: break;
    }
    open_and_status(mutating);
  } catch (const zarn::Fail&) {
    // An error that names the damage is a right answer.
  }
  zarn::out().clear();
  restore_project();
  return 0;
}
