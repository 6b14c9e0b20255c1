#include "folder_read.hpp"
#include "test_seams.hpp"

#include "repo.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace zarn {

namespace {

// The window: a tree of any size holds at most this much read ahead.
constexpr size_t ahead_folders = 256;
constexpr size_t ahead_entries = 1 << 15;

// A reader per core the run may use, up to four, beside the walk's own: the readers' lookups in
// the kernel are most of a scan's work, and the walk mostly waits for them. More readers than
// cores measured slower, and one core reads alone.
size_t reader_count() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 2;
  const size_t count = static_cast<size_t>(CPU_COUNT(&cores));
  return count <= 1 ? 0 : std::min<size_t>(count, 4);
}

std::string key_of(const std::string& rel) { return rel + "/"; }

}  // namespace

// Entries come straight from getdents64 and their types from d_type, so a folder costs an open,
// the reads and a close (no fdopendir bookkeeping, no stat of its own): only files are stat'ed,
// for the times and size the scan keeps.
FolderListing read_folder(const std::string& rel) {
  FolderListing listing;
  static const std::string gone = seams::value("GONE_FOLDER");  // reads as removed after its parent was read
  if (!gone.empty() && rel == gone) {
    listing.error = ENOENT;
    return listing;
  }
  int fd = ::open(rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    listing.error = errno;
    return listing;
  }
  alignas(8) char buffer[32768];
  for (;;) {
    ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      auto* record = reinterpret_cast<struct dirent64*>(buffer + at);
      at += record->d_reclen;
      std::string_view name = record->d_name;
      if (name == "." || name == ".." || skipped_name(name)) continue;
      unsigned char type = record->d_type;
      if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;  // links, devices, pipes
      FolderEntry entry{std::string(name), {}};
      if (type == DT_DIR) {
        entry.key += '/';
      } else {
        struct stat info;
        if (::fstatat(fd, record->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) entry.key += '/';
        else if (S_ISREG(info.st_mode)) entry.file = entry_from(info);
        else continue;
      }
      listing.entries.push_back(std::move(entry));
    }
  }
  ::close(fd);
  std::sort(listing.entries.begin(), listing.entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.key < b.key; });
  return listing;
}

ReadAhead::ReadAhead() {
  // Fewer readers, or none: the walk reads what no reader took.
  start_unsignalled_threads(threads_, reader_count(), [this] { reader(); });
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool ReadAhead::room() const { return ready_.size() + reading_.size() < ahead_folders && ready_entries_ < ahead_entries; }

size_t ReadAhead::found(const std::string& key, const FolderListing& listing) {
  size_t folders = 0;
  for (auto& entry : listing.entries)
    if (entry.key.back() == '/') {
      waiting_.insert(waiting_.end(), key == "/" ? entry.key : key + entry.key);
      ++folders;
    }
  return folders;
}

// A folder holding one subfolder wakes one reader, not all of them to find nothing to do.
void ReadAhead::wake(size_t folders) {
  for (size_t i = 0; i < std::min(folders, threads_.size()); ++i) work_.notify_one();
}

void ReadAhead::reader() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || (!waiting_.empty() && room()); });
    if (stop_) return;
    // The first folder in walk order: the one the walk comes to soonest.
    std::string key = std::move(waiting_.extract(waiting_.begin()).value());
    reading_.insert(key);
    lock.unlock();
    FolderListing listing;
    try {
      listing = read_folder(key.substr(0, key.size() - 1));
    } catch (const std::bad_alloc&) {
      listing = FolderListing{ENOMEM, {}};
    }
    lock.lock();
    reading_.erase(key);
    // A folder read leaves the window as full as it was: only the subfolders it found are new work
    // for the other readers, and the one walk is all that waits for what was read.
    const size_t folders = found(key, listing);
    ready_entries_ += listing.entries.size();
    ready_.emplace(std::move(key), std::move(listing));
    read_.notify_one();
    wake(folders);
  }
}

FolderListing ReadAhead::take(const std::string& rel) {
  const std::string key = key_of(rel);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto it = ready_.find(key); it != ready_.end()) {
      const bool was_full = !room();
      FolderListing listing = std::move(it->second);
      ready_entries_ -= listing.entries.size();
      ready_.erase(it);
      if (was_full) work_.notify_all();  // readers only wait for room when there was none
      return listing;
    }
    if (!reading_.count(key)) break;
    read_.wait(lock);
  }
  // Not read yet: the walk reads it itself rather than wait for a reader to be free.
  waiting_.erase(key);
  lock.unlock();
  FolderListing listing = read_folder(rel);
  lock.lock();
  wake(found(key, listing));
  return listing;
}

}  // namespace zarn
