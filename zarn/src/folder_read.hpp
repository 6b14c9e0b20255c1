// zarn: reading a working folder's entries, and reading the folders a walk comes to next ahead of
// it on a few threads.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "worktree.hpp"

namespace zarn {

struct FolderEntry {
  std::string key;  // the name, and a slash for a folder
  WorkingEntry file;      // a file's size, times and inode, without a version (not a whole stat: the walk holds many)
};

// A folder's files and subfolders in path order (links, devices and zarn's own names left out),
// or the errno of the open that failed.
struct FolderListing {
  int error = 0;
  std::vector<FolderEntry> entries;
};

FolderListing read_folder(const std::string& rel);  // rel = "" for the top folder

// Reads the folders a depth-first walk in path order comes to next, on threads of its own, while
// the walk still takes each listing in its own order: which folder is read when changes nothing
// the walk sees but the moment. What is read and not yet taken stays within a window of folders
// and entries, whatever the size of the tree.
class ReadAhead {
 public:
  ReadAhead();
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The listing of `rel`: read ahead, awaited, or read now. Its subfolders are read ahead from
  // then on.
  FolderListing take(const std::string& rel);

 private:
  void reader();
  bool room() const;
  size_t found(const std::string& key, const FolderListing& listing);  // under the lock; the folders it found
  void wake(size_t folders);  // readers for that many new folders

  std::mutex mutex_;
  std::condition_variable work_;  // a folder to read, room for it, or the end
  std::condition_variable read_;  // a folder was read
  std::set<std::string> waiting_;  // folders found, not yet read: their paths and a slash, in walk order
  std::set<std::string> reading_;
  std::map<std::string, FolderListing> ready_;  // read, not yet taken
  size_t ready_entries_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zarn
