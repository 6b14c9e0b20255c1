// zarn: the kept scan `.zarn/state/scan`, per path its size, times, inode and version.
//
// File: magic, scan start, the project folder's device and inode, entry count, then per entry
// [u64 length][path][size][mtime][ctime][ino][has version][version], in path order, then an end
// mark and a sum of the entries and the head. A scan is trusted only whole: one of another
// folder, cut short or whose sum does not hold is not taken (see ScanReader). A full scan of a large project
// reads the old scan and writes the new one entry by entry, in path order, so neither is ever
// whole in memory beside the walk.
#pragma once
#include "staging.hpp"
#include "worktree.hpp"

#include <functional>
#include <memory>

namespace zarn {

// Entries of the kept scan and when that scan started: entries not older than it are re-hashed.
struct ScanCache {
  int64_t time_ns = 0;
  WorkingTable files;
};

// A sum of a scan's bytes, to tell a damaged scan from a sound one (not a defence against a
// writer: whoever can write `.zarn` can write a sound scan).
class ScanSum {
 public:
  void add(std::string_view bytes);  // one entry, or the head
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 1469598103934665603ull;
};

// The kept scan, read forward in path order through a small buffer. Only one of this project
// folder opens; its entries are only known sound once whole() holds at its end.
class ScanReader {
 public:
  static std::unique_ptr<ScanReader> open();  // none when there is no usable scan
  ~ScanReader();
  ScanReader(const ScanReader&) = delete;
  ScanReader& operator=(const ScanReader&) = delete;
  int64_t time_ns() const { return time_ns_; }
  // The entry of `path`, asked in increasing path order; none when the scan has none.
  std::optional<WorkingEntry> find(std::string_view path);
  // The next entry in path order, for a reader that takes every entry (not with find()).
  bool step() { return next(); }
  const std::string& path() const { return path_; }
  const WorkingEntry& entry() const { return entry_; }
  bool whole();  // every entry was read, the end mark follows and the sum holds
  bool sound();  // reads the entries not read yet, then whole()

 private:
  ScanReader() = default;
  bool fill(size_t count);  // at least `count` bytes buffered
  bool next();          // reads the next entry into path_/entry_
  int fd_ = -1;
  std::string buffer_;
  size_t at_ = 0;
  uint64_t left_ = 0;  // entries not read yet
  bool started_ = false;
  bool have_ = false;  // path_/entry_ hold an entry not passed yet
  std::string path_;
  WorkingEntry entry_;
  int64_t time_ns_ = 0;
  std::string head_;
  ScanSum sum_;
};

// A new scan, written entry by entry in path order; it replaces the kept one at finish(). The
// scan is only a shortcut: one that cannot be written (a full disk) removes the kept one and
// warns, and the status it belongs to still answers. With Keep::WhenSame, the kept scan is read
// alongside, and nothing is written while every entry is the kept one: a scan of a folder that did
// not change since the kept scan leaves it in place.
class ScanWriter {
 public:
  enum class Keep { Never, WhenSame };
  explicit ScanWriter(int64_t time_ns, Keep keep = Keep::Never);
  void add(std::string_view path, const WorkingEntry& entry);
  void finish();

 private:
  void start();
  void differs();  // from here on the scan is written, the kept entries so far first
  void put(std::string_view path, const WorkingEntry& entry);
  void drop(const std::string& why);
  int64_t time_ns_;
  std::unique_ptr<ScanReader> same_;    // the kept scan, while every entry so far is its own
  std::unique_ptr<StreamedFile> file_;  // none once a write failed
  std::string failed_;
  std::string head_;  // what the sum covers of the head
  ScanSum sum_;
  uint64_t count_ = 0;
};

// Hands the versions that the journal's records read to the kept scan: an entry whose file had the
// same size, times and inode when it was staged takes the version, so the next status does not
// read the file again. Every path the records name whose scan entries did not all take one goes to
// `unsettled`: the quick status must read those from disk again. When a few small files were
// staged, reading them again costs less than rewriting the scan, and every path goes there.
void hand_versions_to_scan(const JournalByPath& journal, const std::function<void(std::string_view)>& unsettled);

}  // namespace zarn
