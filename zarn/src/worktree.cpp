#include "worktree.hpp"
#include "test_seams.hpp"

#include "cancel.hpp"
#include "folder_read.hpp"
#include "hash_ahead.hpp"
#include "scan.hpp"
#include "staging.hpp"
#include "store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <ctime>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

namespace {

int64_t ns_of(const struct timespec& time) { return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

bool executable(const struct stat& info) { return (info.st_mode & S_IXUSR) != 0; }

// Whether a kept version still stands for a file the scan meets again: its size, modification time
// and inode are those the version was read at, whatever its change time says since.
//
// The kernel moves a file's modification time together with its change time at every write of its
// bytes (a write through a mapping too, when the page is dirtied), so a change time that moved alone
// says that something else changed: permissions, owner, extended attributes (which indexers, sync
// clients and virus scanners set on whole folders), the link count, or times set on purpose. New
// bytes under an unchanged modification time take a program that sets the time back to the very
// nanosecond it was, at the same size, in the same inode (a file put in the path's place has another
// inode, unless its number is reused, and then still needs its time set back so): such a program
// says on purpose that the file is the one it was, and git makes the same trade when told that
// something outside it moves change times (core.trustctime). A write within the margin before the
// kept scan began is read again all the same (`trusted`), and a read only counts when all four,
// change time included, held still around it (hash_held_still): a file that changes while it is
// read is read again.
bool same_bytes_likely(const WorkingEntry& known, const WorkingEntry& now) {
  return known.size == now.size && known.mtime_ns == now.mtime_ns && known.ino == now.ino;
}

int64_t now_ns() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

// The warning of a stage run that leaves a file unstaged for that; the client reads it.
constexpr std::string_view left_unsaved = "changed while it was read, left unsaved: ";

// Moves the entries of `rel` and of everything under it ("" = all) from one table to another.
// "a.txt" sorts between "a" and "a/b", so the folder's entries are a range of their own.
void take_subtree(WorkingTable& from, const std::string& rel, WorkingTable& to) {
  if (rel.empty()) {
    to.merge(from);
    from.clear();  // paths `to` already held
    return;
  }
  if (auto node = from.extract(rel)) to.insert(std::move(node));
  const std::string prefix = rel + "/";
  for (auto it = from.lower_bound(prefix); it != from.end() && it->first.starts_with(prefix);)
    to.insert(from.extract(it++));
}

// ---- the walk ----
// Files come out in path order: a folder's entries are taken sorted, a subfolder as its name and
// a slash (where the paths inside it sort), so a full scan can read the old scan and the tree's
// map alongside in one pass and write the new scan as it goes.
struct Walker {
  const ScanCache* old = nullptr;     // known versions...
  ScanReader* old_scan = nullptr;     // ...or read alongside, in path order
  WorkingTable* table = nullptr;            // where files go...
  // ...or handed on, in path order, with a version the file is known to differ from (or null).
  std::function<void(const std::string&, WorkingEntry&, const git_oid* unlike)> emit;
  size_t table_max = SIZE_MAX;  // a table that would grow past this stops the walk...
  bool stopped = false;         // ...and says so here
  ReadAhead* ahead = nullptr;   // a walk of the whole folder reads the folders it comes to next ahead

  void add_file(const std::string& rel, WorkingEntry entry) {
    check_cancel();
    if (table && table->size() >= table_max) {
      stopped = true;
      return;
    }
    std::optional<WorkingEntry> known;
    int64_t known_ns = 0;
    if (old) {
      auto it = old->files.find(rel);
      if (it != old->files.end()) known = it->second;
      known_ns = old->time_ns;
    } else if (old_scan) {
      known = old_scan->find(rel);
      known_ns = old_scan->time_ns();
    }
    const bool trusted = known && known->has_oid && known->mtime_ns < known_ns - racy_margin_ns;
    if (trusted && same_bytes_likely(*known, entry)) {
      entry.has_oid = true;
      entry.oid = known->oid;
    }
    // A known version of another size is not this file's: a changed size needs no reading.
    const git_oid* unlike = trusted && known->size != entry.size ? &known->oid : nullptr;
    if (emit) emit(rel, entry, unlike);
    else (*table)[rel] = entry;
  }

  void walk(const std::string& rel) {  // rel = "" for the top folder
    FolderListing listing = ahead ? ahead->take(rel) : read_folder(rel);
    if (listing.error) {
      if (rel.empty()) throw Fail(std::string("cannot read the project folder: ") + std::strerror(listing.error));
      warn("cannot read folder " + quote_path(rel) + ": " + std::strerror(listing.error));
      return;
    }
    std::string child;  // one buffer for the folder's entries, not an allocation a file
    for (auto& item : listing.entries) {
      if (stopped) return;
      const bool dir = item.key.back() == '/';
      if (dir) item.key.pop_back();
      child.assign(rel);
      if (!rel.empty()) child += '/';
      child += item.key;
      if (dir) walk(child);
      else add_file(child, item.file);
    }
  }

  // Re-evaluates one path (file, folder or gone).
  void refresh(const std::string& rel) {
    WorkingTable gone;
    take_subtree(*table, rel, gone);
    if (has_skipped_component(rel)) return;
    // Every ancestor must be a real folder.
    for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
      struct stat info;
      if (::lstat(rel.substr(0, pos).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    }
    struct stat info;
    if (::lstat(rel.c_str(), &info) != 0) return;
    if (S_ISREG(info.st_mode)) add_file(rel, entry_from(info));
    else if (S_ISDIR(info.st_mode)) walk(rel);
  }
};

struct Change {
  char kind;
  std::string path;
};

// The changes of files, as they come in path order: a first status of a large project lists
// every file, so each is kept as its kind and path in pieces that never need to grow, not as a
// record of its own.
class FileChanges {
 public:
  void add(char kind, std::string_view path) {
    if (pieces_.empty() || pieces_.back().size() + path.size() + 2 > piece_size) pieces_.emplace_back().reserve(piece_size);
    pieces_.back() += kind;
    pieces_.back() += path;
    pieces_.back() += '\0';
    bytes_ += path.size() + 2;
  }
  uint64_t bytes() const { return bytes_; }
  // Each change, oldest first, to `fn(kind, path)`; each piece goes once it is read.
  template <typename Fn>
  void drain(Fn&& fn) {
    for (; !pieces_.empty(); pieces_.pop_front())
      for (size_t at = 0, end; at < pieces_.front().size(); at = end + 1) {
        end = pieces_.front().find('\0', at + 1);
        fn(pieces_.front()[at], std::string_view(pieces_.front()).substr(at + 1, end - at - 1));
      }
  }

 private:
  static constexpr size_t piece_size = 1 << 20;
  std::deque<std::string> pieces_;
  uint64_t bytes_ = 0;
};

// Pairs the working files, handed in path order, with the tree's files, read in path order: one
// pass over both.
class Comparer {
 public:
  using TreeFiles = std::function<bool(std::string_view&, git_oid&)>;  // the tree's next file

  using Settled = std::function<void(const std::string&, const WorkingEntry&)>;

  // `settled` gets each working file as the comparison leaves it (its version once hashed), in
  // path order.
  explicit Comparer(TreeFiles next, Settled settled = {}) : next_(std::move(next)), settled_(std::move(settled)) {
    more_ = next_(tree_path_, tree_oid_);
  }

  // `unlike`: a version the file is known to differ from, or null. Only the file's own bytes
  // decide otherwise: a version's size would come from its object's header, and reading headers
  // maps whole packs.
  void add(const std::string& path, const WorkingEntry& entry, const git_oid* unlike = nullptr) {
    std::string_view parent = std::string_view(path).substr(0, std::min(path.size(), path.rfind('/')));
    if (parent.size() < path.size() && parent != last_parent_) {
      for (size_t pos = path.find('/'); pos != std::string::npos && pos <= parent.size(); pos = path.find('/', pos + 1))
        working_folders_.emplace(path, 0, pos);
      last_parent_ = parent;
    }
    for (; more_ && tree_path_ < path; more_ = next_(tree_path_, tree_oid_)) line('D', tree_path_);
    char kind = 0;
    bool hash = false;
    git_oid tree_oid{};
    if (!more_ || tree_path_ != path) {
      kind = 'A';
    } else {
      tree_oid = tree_oid_;
      more_ = next_(tree_path_, tree_oid_);
      if (entry.has_oid) kind = git_oid_equal(&entry.oid, &tree_oid) ? 0 : 'M';
      else if (unlike && git_oid_equal(unlike, &tree_oid)) kind = 'M';
      else hash = true;
    }
    if (!hash && ahead_.idle()) {  // nothing before it waits: no step needs queueing
      if (kind) changes_.add(kind, path);
      if (settled_) settled_(path, entry);
      return;
    }
    ScanStep step{.path = path, .kind = kind, .file = true, .hash = hash, .entry = entry, .tree_oid = tree_oid};
    ahead_.push(std::move(step), settle_);
  }

  // The tree's files past the last working file, and every file still hashed.
  void rest() {
    for (; more_; more_ = next_(tree_path_, tree_oid_)) line('D', tree_path_);
    ahead_.drain(settle_, true);
  }

  // Prints the changes as lines, in path order: those of folders merged in where they sort.
  void print(const std::set<std::string>& tree_dirs) {
    std::vector<Change> folders;
    for (auto& folder : working_folders_)
      if (!tree_dirs.count(folder)) folders.push_back({'A', folder + "/"});
    for (auto& folder : tree_dirs) {
      if (working_folders_.count(folder)) continue;
      struct stat info;
      if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) folders.push_back({'D', folder + "/"});
    }
    std::sort(folders.begin(), folders.end(), [](const Change& a, const Change& b) { return a.path < b.path; });
    std::string& lines = out();
    lines.reserve(lines.size() + changes_.bytes() + changes_.bytes() / 8);  // a line takes a change's bytes, more when quoted
    auto line = [&](char kind, std::string_view path) {
      lines += kind;
      lines += ' ';
      lines += quote_path(path);
      lines += '\n';
    };
    auto folder = folders.begin();
    changes_.drain([&](char kind, std::string_view path) {
      for (; folder != folders.end() && folder->path < path; ++folder) line(folder->kind, folder->path);
      line(kind, path);
    });
    for (; folder != folders.end(); ++folder) line(folder->kind, folder->path);
  }

 private:
  void line(char kind, std::string_view path) {
    if (ahead_.idle()) return changes_.add(kind, path);
    ahead_.push(ScanStep{.path = std::string(path), .kind = kind}, settle_);
  }

  void settle(ScanStep& step) {
    if (!step.warning.empty()) warn(step.warning);
    if (step.hash) step.kind = step.counted && git_oid_equal(&step.entry.oid, &step.tree_oid) ? 0 : 'M';
    if (step.kind) changes_.add(step.kind, step.path);
    if (step.file && settled_) settled_(step.path, step.entry);
  }

  TreeFiles next_;
  Settled settled_;
  std::function<void(ScanStep&)> settle_ = [this](ScanStep& step) { settle(step); };
  HashAhead ahead_;
  bool more_ = false;
  std::string_view tree_path_;
  git_oid tree_oid_{};
  FileChanges changes_;  // in path order
  std::set<std::string> working_folders_;
  std::string last_parent_;
};

std::vector<std::string> read_dirty() {
  std::vector<std::string> paths;
  auto data = read_file(dirty_path);
  if (!data) return paths;
  size_t pos = 0;
  while (pos < data->size()) {
    size_t end = data->find('\0', pos);
    if (end == std::string::npos) break;  // a torn last record is ignored
    paths.push_back(data->substr(pos, end - pos));
    pos = end + 1;
  }
  return paths;
}

void print_header(Repo& repo) {
  std::string current = repo.position().empty() ? zero_hex() : repo.position();
  size_t depth = 0;
  if (!repo.position().empty()) {
    git_oid id;
    git_oid_fromstr(&id, repo.position().c_str());
    depth = repo.depth(id);
  }
  std::string id = repo.config().repository_id;
  if (seams::value("ID_CASE") == "upper")
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out() += "On branch " + repo.config().branch + " revision " + std::to_string(depth) + " -> " + current + "\n";
  out() += "Repository " + id + "\n";
}

}  // namespace

bool same_stat(const WorkingEntry& a, const WorkingEntry& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.ino == b.ino;
}

WorkingEntry entry_from(const struct stat& info) {
  WorkingEntry entry;
  entry.size = static_cast<uint64_t>(info.st_size);
  entry.mtime_ns = ns_of(info.st_mtim);
  entry.ctime_ns = ns_of(info.st_ctim);
  entry.ino = static_cast<uint64_t>(info.st_ino);
  return entry;
}

std::string normalize_rel(const std::string& path) {
  if (path.empty()) throw Fail("Invalid path: empty");
  if (path[0] == '/') throw Fail("Invalid path " + quote_path(path) + ": absolute paths are refused");
  std::string joined;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") throw Fail("Invalid path " + quote_path(path) + ": \"..\" is refused");
    joined = joined.empty() ? segment : joined + "/" + segment;
  }
  return joined;  // "" = the top folder
}

void invalidate_quick() { write_file_atomic(scan_stale_path, ""); }

namespace {

Comparer::TreeFiles files_of(TreeFiles& files) {
  return [&files](std::string_view& path, git_oid& id) { return files.next(path, id); };
}

// Prints the changes, once every file was handed to `comparer`.
void print_changes(Comparer& comparer, TreeFiles& files) {
  comparer.rest();  // the tree's folders come after its last file
  comparer.print(files.dirs().value_or(std::set<std::string>{}));
}

// Every file from disk, paired with the tree's and the kept scan's in path order, and the changes
// printed; none of the three is held whole. With `keep_from`, the new scan to keep, begun then
// (left for the caller to finish). A kept scan found damaged at its end was trusted for nothing:
// the walk is done again without it.
std::optional<ScanWriter> walk_whole_folder(git_tree* tree, std::optional<int64_t> keep_from) {
  for (bool with_kept : {true, false}) {
    auto old = with_kept ? ScanReader::open() : nullptr;
    if (with_kept && !old) continue;
    TreeFiles files(tree, keep_from.has_value());
    std::optional<ScanWriter> fresh;
    if (keep_from) fresh.emplace(*keep_from, old ? ScanWriter::Keep::WhenSame : ScanWriter::Keep::Never);
    Comparer::Settled settled;
    if (fresh) settled = [&fresh](const std::string& path, const WorkingEntry& entry) { fresh->add(path, entry); };
    Comparer comparer(files_of(files), std::move(settled));
    ReadAhead ahead;
    Walker walker;
    walker.ahead = &ahead;
    walker.old_scan = old.get();
    walker.emit = [&](const std::string& path, WorkingEntry& entry, const git_oid* unlike) { comparer.add(path, entry, unlike); };
    walker.walk("");
    comparer.rest();
    if (old && !old->sound()) continue;
    comparer.print(files.dirs().value_or(std::set<std::string>{}));
    return fresh;
  }
  return std::nullopt;  // not reached: the walk without a kept scan answers
}

// A full scan: the output goes out only once the run has done all of its work.
void scan_reset(Repo& repo) {
  const int64_t start = now_ns();
  TreePtr tree = repo.current_tree();
  std::optional<ScanWriter> fresh = walk_whole_folder(tree.get(), start);
  clear_staged();
  if (fresh) fresh->finish();
  ::unlink(dirty_path);
  ::unlink(scan_stale_path);
}

// Whether `path` is one of `roots` or lies under one.
bool covered(const std::set<std::string>& roots, const std::string& path) {
  if (roots.count(path)) return true;
  for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
    if (roots.count(path.substr(0, pos))) return true;
  return false;
}

// The reported paths, each once and none under another; none at all when the whole folder was
// reported.
std::optional<std::set<std::string>> dirty_roots() {
  std::set<std::string> all;
  for (auto& path : read_dirty()) {
    try {
      std::string rel = normalize_rel(path);
      if (rel.empty()) return std::nullopt;
      all.insert(std::move(rel));
    } catch (const Fail&) {
    }
  }
  std::set<std::string> roots;
  for (auto& path : all)
    if (!covered(roots, path)) roots.insert(roots.end(), path);
  return roots;
}

// Re-reading this many files costs what a walk of the whole folder costs, and holding them would
// make the quick status's memory grow with what was reported.
constexpr size_t quick_refresh_max = 50000;

// The quick status: the kept scan read in path order, with the reported paths read from disk
// again and merged in where they sort. Only the re-read entries are held. None when it cannot
// answer (no usable scan, the whole folder reported, or too many paths re-read).
bool quick_changes(Comparer& comparer) {
  auto roots = dirty_roots();
  if (!roots) return false;
  ScanCache reported;  // the kept entries under the reported paths, where a re-read finds its version
  auto scan = ScanReader::open();
  if (!scan) return false;
  reported.time_ns = scan->time_ns();
  if (!roots->empty())
    while (scan->step())
      if (covered(*roots, scan->path())) {
        reported.files.emplace_hint(reported.files.end(), scan->path(), scan->entry());
        if (reported.files.size() > quick_refresh_max) return false;
      }
  WorkingTable fresh;
  Walker walker;
  walker.table = &fresh;
  walker.old = &reported;
  walker.table_max = quick_refresh_max;
  for (auto& rel : *roots) {
    walker.refresh(rel);
    if (walker.stopped) return false;
  }
  reported.files.clear();
  if (!roots->empty()) scan = ScanReader::open();  // from its start again
  if (!scan) return false;
  auto next_fresh = fresh.begin();
  auto take_fresh_before = [&](const std::string* path) {
    for (; next_fresh != fresh.end() && (!path || next_fresh->first < *path); ++next_fresh) comparer.add(next_fresh->first, next_fresh->second);
  };
  while (scan->step()) {
    if (!roots->empty() && covered(*roots, scan->path())) continue;
    take_fresh_before(&scan->path());
    WorkingEntry entry = scan->entry();
    comparer.add(scan->path(), entry);
  }
  take_fresh_before(nullptr);
  return scan->whole();  // a damaged scan cannot answer
}

}  // namespace

void cmd_status(Repo& repo, StatusMode mode) {
  print_header(repo);
  if (mode == StatusMode::Plain) return;
  if (mode == StatusMode::ScanReset) return scan_reset(repo);
  // --check-dirty: the kept scan, with reported paths re-evaluated. Writes nothing.
  TreePtr tree = repo.current_tree();
  const bool quick = !path_lexists(scan_stale_path) && seams::value("QUICK") != "full";
  if (quick) {
    TreeFiles files(tree.get(), false);
    Comparer comparer(files_of(files));
    if (quick_changes(comparer)) return print_changes(comparer, files);
  }
  // No quick answer: every file from disk, the kept scan read alongside for known versions.
  walk_whole_folder(tree.get(), std::nullopt);
}

void cmd_dirty(Repo&, const std::vector<std::string>& paths) {
  std::string record;
  for (auto& path : paths) {
    if (path.find('\0') != std::string::npos) continue;
    record += path;
    record += '\0';
  }
  record_dirty(record);
}

void record_dirty(std::string_view record) {
  int fd = ::open(dirty_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail(std::string("cannot record dirty paths: ") + std::strerror(errno));
  ssize_t written = ::write(fd, record.data(), record.size());
  int error_number = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(record.size())) throw Fail(std::string("cannot record dirty paths: ") + std::strerror(error_number));
}

namespace {

// A small file's bytes, read in one call when it still has the size its lstat gave, and what the
// file system says of the open file after the read.
std::optional<std::string> read_small(const std::string& rel, size_t size, struct stat& after) {
  int fd = ::open(rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data(size + 1, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t count = ::read(fd, data.data() + got, data.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int error_number = errno;
      ::close(fd);
      errno = error_number;
      return std::nullopt;
    }
    got += static_cast<size_t>(count);
    if (count == 0 || got < data.size()) break;  // a short read of a regular file is its end
    data.resize(data.size() * 2);            // it grew since its lstat
  }
  seams::mid_read(rel);
  const bool stated = ::fstat(fd, &after) == 0;
  const int error_number = errno;
  ::close(fd);
  if (!stated) {
    errno = error_number;
    return std::nullopt;
  }
  data.resize(got);
  return data;
}

// Stores a working file's bytes as a version. Small ones are read whole and go through the run's
// store (packed when the run stores many); larger ones stream into loose objects. None, and nothing
// stored, when the file did not hold still while it was read: what the file system says of the
// open file after the read differs from `info`, taken before it.
std::optional<git_oid> store_file(VersionStore& store, const std::string& rel, const struct stat& info) {
  const WorkingEntry before = entry_from(info);
  auto held_still = [&](const struct stat& after) { return same_stat(entry_from(after), before); };
  if (before.size >= packed_max) return store.put_file(rel, held_still);
  struct stat after;
  auto data = read_small(rel, static_cast<size_t>(before.size), after);
  if (!data) throw Fail("cannot store " + quote_path(rel) + ": " + std::strerror(errno));
  if (data->size() != before.size || !held_still(after)) return std::nullopt;
  const git_oid id = blob_id(*data);
  if (!store.has(id))
    store.put_small(id, *data, data->size() < compress_sample || !compresses_poorly(data->data(), compress_sample));
  return id;
}

bool same_op(const StagedOp& a, const StagedOp& b) {
  return a.kind == b.kind && a.path == b.path && git_oid_equal(&a.oid, &b.oid) && a.staged_ns == b.staged_ns;
}

StagedOp removal(const std::string& rel) {
  StagedOp op;
  op.kind = StagedOp::Remove;
  op.path = rel;
  return op;
}

// What one stage run works with: the journal's latest records, the run's new versions, and the
// last folder whose ancestors were all found to be real folders (paths come folder by folder, so
// each folder is checked once, not once per file in it).
struct Stager {
  StagedLookup& staged;
  VersionStore store;
  std::string checked_folder;
  std::deque<std::string> names;  // the paths the run's records view

  const std::string& keep(std::string rel) { return names.emplace_back(std::move(rel)); }

  bool folders_ok(const std::string& rel) {
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return true;
    std::string_view parent(rel.data(), slash);
    if (!checked_folder.empty() && parent == checked_folder) return true;
    for (size_t pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
      struct stat info;
      if (::lstat(rel.substr(0, pos).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    checked_folder = parent;
    return true;
  }

  // The record that stages one working file; a file unchanged since an earlier record is not
  // read again. None when no read of it counted: it stays unstaged, a change the status still
  // shows, rather than a version made of two.
  std::optional<StagedOp> file(const std::string& rel, struct stat info, const std::optional<StagedOp>& prev) {
    for (int read = 0; read < source_reads; ++read) {
      if (read > 0 && (::lstat(rel.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) break;
      StagedOp op;
      op.path = rel;
      op.size = static_cast<uint64_t>(info.st_size);
      op.mtime_ns = ns_of(info.st_mtim);
      op.ctime_ns = ns_of(info.st_ctim);
      op.ino = static_cast<uint64_t>(info.st_ino);
      // The execute bit the folder holds is what the save point records, so a file another client
      // pushed as executable stays so when it is saved again.
      op.mode = executable(info) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
      if (prev && prev->staged_ns != 0 && prev->size == op.size && prev->mtime_ns == op.mtime_ns &&
          prev->ctime_ns == op.ctime_ns && prev->ino == op.ino && op.mtime_ns < prev->staged_ns - racy_margin_ns) {
        op.oid = prev->oid;
        op.staged_ns = prev->staged_ns;
        return op;
      }
      op.staged_ns = now_ns();
      if (auto id = store_file(store, rel, info)) {
        op.oid = *id;
        return op;
      }
    }
    warn(std::string(left_unsaved) + quote_path(rel));
    return std::nullopt;
  }

  // The records that stage one path: a file's new version, a folder's files (after dropping
  // everything staged under it), or the removal of a path that is gone. None for a file
  // unchanged since it was staged.
  std::vector<StagedOp> path(const std::string& rel) {  // normalised, and outlives the run
    struct stat found;
    bool exists = !rel.empty() && !has_skipped_component(rel) && folders_ok(rel) && ::lstat(rel.c_str(), &found) == 0;
    if (rel.empty()) exists = ::lstat(".", &found) == 0;
    std::vector<StagedOp> ops;
    if (exists && S_ISREG(found.st_mode)) {
      const std::optional<StagedOp> prev = staged.file(rel);
      std::optional<StagedOp> op = file(rel, found, prev);
      if (op && (!prev || !same_op(*prev, *op))) ops.push_back(std::move(*op));
    } else if (exists && S_ISDIR(found.st_mode)) {
      WorkingTable table;
      Walker walker;
      walker.table = &table;
      walker.walk(rel);
      ops.push_back(removal(rel));
      for (auto& [path, entry] : table) {
        check_cancel();
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::optional<StagedOp> op = file(keep(path), info, staged.file(path));
        // The folder's record drops what lay in it: with a file left unstaged, the whole folder
        // waits for the next save point, so that the file keeps its version.
        if (!op) return {};
        ops.push_back(std::move(*op));
      }
    } else {
      ops.push_back(removal(rel));
    }
    return ops;
  }
};

}  // namespace

// One journal batch per run, whatever the number of paths: a killed run stages none of them.
// Its new versions are in place before the batch that names them.
void cmd_stage(Repo& repo, const std::vector<std::string>& paths) {
  std::vector<std::string> rels;
  rels.reserve(paths.size());
  for (auto& path : paths) rels.push_back(normalize_rel(path));
  StagedJournal journal = StagedJournal::load_for(rels);
  check_cancel();  // reading a large journal takes a while
  StagedLookup staged(journal);
  Stager stager{staged, VersionStore(repo), {}, {}};
  progress(0, rels.size());
  for (size_t i = 0; i < rels.size(); ++i) {
    pause_point("stage:path");
    check_cancel();
    for (auto& op : stager.path(rels[i])) staged.add(op);
    progress(i + 1, rels.size());
  }
  check_cancel();  // the last look: nothing of the run is visible yet
  stager.store.finish();
  crash_point("stage:stored");
  journal.append(staged.added());  // the run's batch
}

void cmd_unstage(Repo& repo, const std::vector<std::string>& paths) {
  TreePtr tree = repo.current_tree();
  std::vector<StagedOp> batch;
  std::deque<std::string> names;  // the paths the records view
  for (auto& raw : paths) {
    const std::string& rel = names.emplace_back(normalize_rel(raw));  // "" = everything
    batch.push_back(removal(rel));
    if (!tree) continue;
    git_oid id = *git_tree_id(tree.get());
    git_object_t type = GIT_OBJECT_TREE;
    git_filemode_t mode = GIT_FILEMODE_TREE;
    if (!rel.empty()) {
      git_tree_entry* entry = nullptr;
      if (git_tree_entry_bypath(&entry, tree.get(), rel.c_str()) != 0) continue;
      id = *git_tree_entry_id(entry);
      type = git_tree_entry_type(entry);
      mode = git_tree_entry_filemode(entry);
      git_tree_entry_free(entry);
    }
    auto restore = [&](const std::string& path, const git_oid& version, git_filemode_t mode) {
      StagedOp op;
      op.path = path;
      op.oid = version;
      op.mode = mode;
      batch.push_back(std::move(op));
    };
    if (type == GIT_OBJECT_BLOB) {
      restore(rel, id, mode);
    } else if (type == GIT_OBJECT_TREE) {
      TreePtr sub;
      gitcheck(git_tree_lookup(&sub, repo.git(), &id), "cannot read tree");
      TreeMap folder_map = flatten(sub.get());
      for (auto& [path, version] : folder_map.files)
        restore(names.emplace_back(join(rel, path)), version,
                folder_map.executable.count(path) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB);
    }
  }
  StagedJournal::load().append(batch);
}

}  // namespace zarn
