// zarn: the staging area, an append-only journal of staged changes on top of the current
// revision's tree.
//
// A run must cost what its paths cost, not what the whole staging area costs. Each `stage` or
// `unstage` run appends one batch to
// `.zarn/state/staged`; a batch is framed and checksummed, so a run killed mid-write leaves a torn
// tail that readers ignore and the next mutating run cuts off: the journal holds the old batches
// or the old ones plus the new one. A stage run reads the batches whose paths range over its own
// (each batch names its least and greatest path) and keeps the records of its own paths, so the
// runs of a first save point do not each read what the runs before them wrote; a first save point's commit reads it sorted in pieces (JournalByPath); only `gc` and a
// later save point's commit hold it whole.
//
// Every record sets paths to fixed values whatever came before, so replaying a journal onto a
// tree that already holds its changes gives that tree again: a commit killed after its branch
// update but before it dropped the journal leaves nothing wrong to recover.
#pragma once
#include "repo.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace zarn {

struct StagedOp {
  enum Kind : char { File = 'F', Remove = 'X' };
  Kind kind = File;
  // File: `path` becomes the version `oid`; whatever lay under `path/`, or as a file at one of
  // its folders, goes. Remove: `path` and everything under it go ("" = everything). The path
  // views the journal's bytes, or names kept by the run that makes the record.
  std::string_view path;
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

// The journal as a run found it, kept as its bytes: a first save point stages every file of a
// project, and a record decoded per path would cost several times its encoded size. Mutating runs
// only append, under the engine lock.
class StagedJournal {
 public:
  static StagedJournal load();  // a torn or damaged tail is left out
  // Only the records that can decide one of `paths` or a file under it: those at a path, at its
  // folders and under it, in their order. A first save point is staged in many runs; each run
  // must hold what its own paths need, never the records of every run before it.
  static StagedJournal load_for(const std::vector<std::string>& paths);
  size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  StagedOp op(size_t index) const;  // oldest first; the path views the journal
  std::string_view path(size_t index) const;
  void append(const std::vector<StagedOp>& batch);  // all or nothing

 private:
  // `pass(least, greatest)`: a batch whose paths lie between them holds no record to keep.
  static StagedJournal read(const std::function<bool(std::string_view)>& keep,
                            const std::function<bool(std::string_view, std::string_view)>& pass, bool whole);

  std::string data_;          // the kept records' bytes
  std::vector<uint64_t> at_;  // where each kept record starts in data_
  uint64_t valid_ = 0;        // bytes of whole batches in the file
  uint64_t file_size_ = 0;
};

// Drops every staged change: the staging area is the current tree again.
void clear_staged();

// The latest record that decides a path, when that is a File record for the path itself. The
// journal's records are found through an index of their numbers sorted by path, so a run that
// stages many paths does not read the whole journal once per path; records a run adds are kept
// aside. `journal`, and the paths of added records, must outlive the lookup.
class StagedLookup {
 public:
  explicit StagedLookup(const StagedJournal& journal);
  const StagedJournal& journal() const { return journal_; }
  void add(const StagedOp& op);  // a record appended after the journal's
  const std::vector<StagedOp>& added() const { return added_; }  // in the order added
  std::optional<StagedOp> file(std::string_view rel) const;

 private:
  struct Latest {
    size_t any_at = 0;   // order of the path's latest record
    size_t file_at = 0;  // order of its latest File record, 0 for none
  };
  Latest journal_latest(std::string_view path) const;
  Latest latest(std::string_view path) const;
  bool later_file_under(std::string_view rel, size_t at) const;

  const StagedJournal& journal_;
  std::vector<uint32_t> by_path_;  // journal record numbers, by path and then age
  std::vector<StagedOp> added_;
  std::map<std::string_view, std::pair<Latest, size_t>> added_latest_;  // and the index in added_
};

// The whole journal in path order, for the commit: each path its records name, once, with the
// record that decides it. A first save point's journal names every file of a project, and it is
// never held whole: it is sorted in pieces of bounded size, each but the last written to a
// temporary file of this run that no other run sees (gone with the run, however it ends), and
// the pieces are merged as they are read.
class JournalByPath {
 public:
  static JournalByPath load();  // a torn or damaged tail is left out, as by StagedJournal::load
  JournalByPath(JournalByPath&&) noexcept;
  JournalByPath& operator=(JournalByPath&&) noexcept;
  ~JournalByPath();
  bool empty() const { return records_ == 0; }
  // The File records whose files were read when staged, and their bytes.
  uint64_t read_files() const { return read_files_; }
  uint64_t read_bytes() const { return read_bytes_; }
  // Every path the records name, in byte order, each once, with its File record when that is
  // what the path ends up as (none when it is removed, or a later record at one of its folders
  // or under it undid the file). The record's path views bytes valid only during the call.
  void for_each(const std::function<void(std::string_view, const StagedOp*)>& fn) const;

 private:
  JournalByPath() = default;
  struct Piece;
  std::vector<Piece> pieces_;  // in journal order
  uint64_t records_ = 0;
  uint64_t read_files_ = 0;
  uint64_t read_bytes_ = 0;
};

// Writes the tree of `base` (null = empty) with `ops` applied, and returns its id.
git_oid staged_tree(Repo& repo, git_tree* base, const StagedJournal& journal);

// The staged tree of a first save point, written folder by folder from the journal's paths in
// order, never as one index of every file. Each of its files goes to `on_file` in path order; its
// folders go to `dirs`, in path order.
git_oid fresh_tree(Repo& repo, const JournalByPath& journal, const std::function<void(std::string_view, const git_oid&)>& on_file,
                   std::vector<std::string>& dirs);

// The base tree's files in path order, then its folders.
struct BaseFiles {
  std::function<bool(std::string_view&, git_oid&)> next;  // the next file; false after the last
  std::function<std::optional<std::set<std::string>>()> dirs;  // none when the files did not all read
};

// A staged tree found from the base tree's map, with that map's new version written as it was
// found: finish it with the tree's id and `dirs`.
struct EditedTree {
  git_oid id;
  std::unique_ptr<TreeMapWriter> map;
  std::vector<std::string> dirs;  // in path order
};

// The same tree, written by editing `base` along the changed paths only: a save point of a few
// files reads and writes a few folders, not every folder of the project, and the base map is
// read once in path order, never held whole. None when the records turn a file into a folder or
// back (the edit cannot do that); staged_tree then does the work.
std::optional<EditedTree> edit_tree(Repo& repo, git_tree* base, const BaseFiles& base_files, const StagedJournal& journal);

}  // namespace zarn
