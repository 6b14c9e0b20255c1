// zarn: the staging area, an append-only journal of staged changes on top of the current
// revision's tree.
//
// A run must cost what its paths cost, not what the whole staging area costs. Each `stage` or
// `unstage` run appends one batch to
// `.zarn/state/staged`; a batch is framed and checksummed, so a run killed mid-write leaves a torn
// tail that readers ignore and the next mutating run cuts off: the journal holds the old batches
// or the old ones plus the new one. Only `commit` (and `gc`) read the whole journal.
//
// Every record sets paths to fixed values whatever came before, so replaying a journal onto a
// tree that already holds its changes gives that tree again: a commit killed after its branch
// update but before it dropped the journal leaves nothing wrong to recover.
#pragma once
#include "repo.hpp"

#include <deque>

namespace zarn {

struct StagedOp {
  enum Kind : char { File = 'F', Remove = 'X' };
  Kind kind = File;
  // File: `path` becomes the version `oid`; whatever lay under `path/`, or as a file at one of
  // its folders, goes. Remove: `path` and everything under it go ("" = everything).
  std::string path;
  git_oid oid{};
  uint32_t mode = GIT_FILEMODE_BLOB;
  // The file as it was read when stored, so an unchanged file is not read again; size 0 and
  // staged_ns 0 for versions taken from a tree.
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  int64_t staged_ns = 0;  // when the file began to be read
};

// The journal as a run found it. Mutating runs only append, under the engine lock.
class StagedJournal {
 public:
  static StagedJournal load();  // a torn or damaged tail is left out
  const std::vector<StagedOp>& ops() const { return ops_; }  // oldest first
  void append(const std::vector<StagedOp>& batch);  // all or nothing
  bool empty() const { return ops_.empty(); }

 private:
  std::vector<StagedOp> ops_;
  uint64_t valid_ = 0;  // bytes of whole batches
  uint64_t size_ = 0;   // bytes found
};

// Drops every staged change: the staging area is the current tree again.
void clear_staged();

// The latest record that decides a path, when that is a File record for the path itself. Indexed
// by path, so a run that stages many paths does not read the whole journal once per path.
// The records are not copied: `ops` must outlive the lookup.
class StagedLookup {
 public:
  explicit StagedLookup(const std::vector<StagedOp>& ops);
  void add(StagedOp op);  // a record appended after the indexed ones
  const StagedOp* file(const std::string& rel) const;

 private:
  struct Latest {
    const StagedOp* any = nullptr;  // the path's latest record
    size_t any_at = 0;
    size_t file_at = 0;  // order of its latest File record, 0 for none
  };
  void index(const StagedOp& op);
  std::deque<StagedOp> added_;  // stable addresses, like those of the journal's records
  std::map<std::string_view, Latest> latest_;  // keys view the records' paths
  size_t count_ = 0;
};

// Writes the tree of `base` (null = empty) with `ops` applied, and returns its id.
git_oid staged_tree(Repo& r, git_tree* base, const std::vector<StagedOp>& ops);

// A staged tree found from the base tree's map, and that map with the records applied.
struct EditedTree {
  git_oid id;
  TreeMap map;
  std::vector<std::string> changed;  // files added, modified or removed
};

// The same tree, written by editing `base` along the changed paths only: a save point of a few
// files reads and writes a few folders, not every folder of the project. None when the records
// turn a file into a folder or back (the edit cannot do that); staged_tree then does the work.
std::optional<EditedTree> edit_tree(Repo& r, git_tree* base, const TreeMap& base_map, const std::vector<StagedOp>& ops);

}  // namespace zarn
