// zarn: the repository inside `.zarn`.
#pragma once
#include "loose.hpp"
#include "util.hpp"

#include <memory>

namespace zarn {

inline constexpr const char* zarn_folder = ".zarn";
inline constexpr const char* git_folder = ".zarn/git";
inline constexpr const char* config_path = ".zarn/config.toml";
inline constexpr const char* position_path = ".zarn/state/position";
inline constexpr const char* pending_path = ".zarn/state/pending";
inline constexpr const char* staged_path = ".zarn/state/staged";
inline constexpr const char* scan_path = ".zarn/state/scan";
inline constexpr const char* scan_stale_path = ".zarn/state/scan-stale";
inline constexpr const char* tree_map_path = ".zarn/state/tree-map";
inline constexpr const char* dirty_path = ".zarn/state/dirty";
inline constexpr const char* depths_path = ".zarn/state/depths";
inline constexpr const char* lock_path = ".zarn/state/lock";
inline constexpr const char* temporary_folder = ".zarn/tmp";
inline constexpr const char* pack_folder = ".zarn/git/objects/pack";
// A fetch's folder in temporary_folder (or, for a reader that cannot write there, the system's temp folder
// with "zarn-" before it): the prefix, the pid of its run, "-" and a unique part.
inline constexpr const char* fetch_prefix = "fetch-";

struct Config {
  std::string repository_id;
  std::string name;
  std::string branch = "main";
  std::string remote_url;
  std::map<std::string, std::string> raw;
};

Config read_config();
void write_config(const std::string& dir, const Config& config);  // dir = the `.zarn` folder

std::string display_cwd();  // the project folder as the caller sees it ($PWD when it is ".")

// Names zarn never tracks and never writes into a folder, at any depth: its own folders (also
// as a case-insensitive file system or a stream suffix would reach them), its temp names, and
// the names git refuses in every tree.
bool skipped_name(std::string_view name);
bool has_skipped_component(std::string_view rel);

// How a folder holds a tree's entry. A save point may hold entries that another client pushed
// and that no project folder gets: the names above, and links (the folder side never tracks a
// link, and one from a server could point anywhere). They stay in the history as they came and
// are carried into later save points, but the folder, the status and the deltas never see them.
enum class EntryUse { File, Executable, Folder, KeptOut, Other };
EntryUse entry_use(const git_tree_entry* entry);

// The folders of files handed in path order, each once, in path order at the end: a tree's
// folders as a project folder holds them (a folder of only kept-out entries is none).
class FolderSet {
 public:
  void add_folders_of(std::string_view path);
  std::vector<std::string> finish();

 private:
  std::string last_parent_;
  std::vector<std::string> all_;
};

// Flattened tree as a project folder holds it: file paths -> blob oid, the folders of those
// files, which of them are executable, and the entries kept out of the folder (a folder of them
// once, as "name/").
struct TreeMap {
  std::map<std::string, git_oid> files;
  std::set<std::string> dirs;
  std::set<std::string> executable;
  std::map<std::string, git_oid> kept_out;
};
TreeMap flatten(git_tree* tree);  // tree may be null (empty tree)
// `.zarn/state/tree-map` keeps one tree's map, written by scans and commits: the quick status
// then reads no tree object at all.
void keep_tree_map(git_tree* tree);  // mutating runs only; written as the tree is walked

// The kept map of one tree as its file's bytes, read in one pass in path order: a full scan
// compares against it without building the map.
class TreeMapFile {
 public:
  static std::optional<TreeMapFile> load(const git_oid& tree);  // none unless kept for `tree`
  bool next(std::string_view& path, git_oid& id);  // the next file; false after the last
  std::set<std::string> dirs();  // once every file has been read
  bool complete() const { return left_ == 0; }  // every file was read

 private:
  std::string data_;
  size_t at_ = 0;
  uint64_t left_ = 0;  // files not read yet
};

// One tree's files in path order: its kept map, read in one pass, else the tree flattened.
class TreeFiles {
 public:
  TreeFiles(git_tree* tree, bool may_keep);  // null = the empty tree; may_keep: keeps a missing map
  bool next(std::string_view& path, git_oid& id);  // the next file; false after the last
  std::optional<std::set<std::string>> dirs();  // after the last file; none when the map ended early

 private:
  std::optional<TreeMapFile> kept_;
  TreeMap flat_;  // only when no map is kept for the tree
  std::map<std::string, git_oid>::const_iterator it_;
};

// Writes the kept map file by file as a tree is built, never whole in memory: files in path
// order, then the folders. Nothing replaces the kept map before finish(); mutating runs only.
class TreeMapWriter {
 public:
  TreeMapWriter();
  void file(std::string_view path, const git_oid& id);
  void finish(const git_oid& tree, const std::vector<std::string>& dirs);  // dirs in path order

 private:
  std::unique_ptr<StreamedFile> out_;  // none once a write failed: the map is only a shortcut
  uint64_t files_ = 0;
};

// The save point `rev` (a hash or a prefix of one) in `repo`; null when it holds none.
CommitPtr find_commit(git_repository* repo, const std::string& rev);

// The head of `branch`: none before its first save point; an emptied or garbled ref is Damaged.
std::optional<git_oid> branch_head(git_repository* repo, const std::string& branch);

// The first folder below `tree` whose object cannot be read, and why; none when all of them read.
std::optional<std::pair<std::string, std::string>> unreadable_folder(git_tree* tree);

// A save point the history names that no store gives: a pack libgit2 passed over (cut short, a
// damaged index) is named as the cause.
[[noreturn]] void missing_save_point(const std::string& hex);

// The damage of a tree that failed to read whole, naming the first folder of it that cannot be
// read (found by reading them again) and, when given, the save point.
Damaged unreadable_tree(git_tree* tree, const std::string& save_point = "");

class Repo {
 public:
  // Opens `.zarn` in the cwd. Mutating opens take the engine lock, recreate missing inner
  // folders, clean stale temp and lock files and finish an interrupted commit. A run that reads
  // save points rather than file versions (a history walk) asks the loose objects first.
  static std::unique_ptr<Repo> open(bool mutating, ObjectOrder order = ObjectOrder::PacksFirst);

  git_repository* git() const { return repo_.get(); }
  git_odb* odb();
  const Config& config() const { return cfg_; }
  std::string branch_ref() const { return "refs/heads/" + cfg_.branch; }

  // Current revision (position), "" for none.
  const std::string& position() const { return position_; }
  void set_position(const std::string& hex);  // atomic
  std::optional<git_oid> head() const;         // branch head, none when unborn
  TreePtr tree_of(const std::string& hex);     // null for ""
  TreePtr current_tree() { return tree_of(position_); }
  CommitPtr resolve(const std::string& rev);   // fails "unknownRevision::Unknown revision <rev>"
  // First-parent depth, root = 1, read from the kept map `.zarn/state/depths` (records of a
  // save point's id and depth, appended by commits and syncs), so it costs the same at any
  // length of history. A save point missing from the map is counted by walking back to one
  // that is in it (or to the root); mutating runs add what they counted, and drop a map that
  // contradicts the history.
  size_t depth(const git_oid& id);
  void remember_depth(const git_oid& id, size_t depth);  // mutating runs only

  bool mutating() const { return lock_ != nullptr; }

 private:
  RepoPtr repo_;
  OdbPtr odb_;
  Config cfg_;
  std::string position_;
  std::unique_ptr<FileLock> lock_;
};

// Writes the file version `id` to `path` (create or truncate) in chunks, so a multi-GiB version
// never sits in memory whole, checking the bytes against the id as they stream; a version whose
// content does not match leaves no file behind and throws Damaged. Loose versions stream through
// libgit2, large ones a pack in `pack_dirs` stores whole through zarn's own reader; the rest
// (small ones, and deltas, which libgit2 rebuilds whole) are read whole.
void write_blob_file(git_odb* odb, const git_oid& id, const std::string& path,
                     const std::vector<std::string>& pack_dirs = {pack_folder});
inline constexpr size_t loose_blob_min = 32u << 20;  // versions at least this large stay loose

void global_init();

// Record output; `head_lines` (each ending in a line feed) join the record's head.
void print_record(git_commit* commit, std::string_view head_lines = {});
std::string message_lines(const std::string& message);

}  // namespace zarn
