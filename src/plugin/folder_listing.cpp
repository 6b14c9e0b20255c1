/*
 * Parses getdents64 batches into entries, one per take. The caller seeks to a cookie, takes
 * entries until none is left, then refills and takes again until refill returns 0.
 */
#include "plugin/folder_listing.hpp"

#include "plugin/wasi.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstring>

namespace corvane::plugin {

void FolderListingClose::operator()(FolderListing* listing) const { delete listing; }

bool FolderListing::seek(int folder_fd, std::uint64_t cookie) {
  if (cookie != 0 && cookie == next_) return true;
  // With entries 0 to 5 handed out, cookie 6 just continues and cookie 5 replays the kept entry.
  // The batch position stays put, so the entry after the replayed one follows from the batch.
  if (cookie != 0 && last_ && cookie == last_->index) {
    replay_last_ = true;
    next_ = last_->index;
    return true;
  }
  batch_.clear();
  at_ = 0;
  next_ = 0;
  last_.reset();
  replay_last_ = false;
  return ::lseek(folder_fd, 0, SEEK_SET) == 0;
}

std::optional<FolderListing::Entry> FolderListing::take() {
  if (replay_last_) {
    replay_last_ = false;
    next_ = last_->index + 1;
    return Entry{last_->index, last_->inode, last_->type, last_->name};
  }
  // A record of getdents64: inode (8 bytes), offset (8), record length (2),
  // type (1), then the name ending in a NUL within the record.
  constexpr std::size_t name_at = 19;
  if (at_ + name_at > batch_.size()) return std::nullopt;
  const std::uint8_t* record = batch_.data() + at_;
  std::uint16_t length = 0;
  std::memcpy(&length, record + 16, 2);
  // A record must have room for a name and end within the batch; otherwise the batch counts as
  // used up.
  if (length <= name_at || length > batch_.size() - at_) return std::nullopt;
  if (!last_) last_ = Kept{};
  Kept& kept = *last_;
  std::memcpy(&kept.inode, record, 8);
  kept.type = record[18];
  const char* name = reinterpret_cast<const char*>(record + name_at);
  kept.name.assign(name, ::strnlen(name, length - name_at));
  kept.index = next_++;
  at_ += length;
  return Entry{kept.index, kept.inode, kept.type, kept.name};
}

ssize_t FolderListing::refill(int folder_fd) {
  batch_.resize(batch_bytes);
  at_ = 0;
  ssize_t got = ::getdents64(folder_fd, batch_.data(), batch_.size());
  // Shrinks the batch to the bytes received, so take never parses leftover space; after an error
  // it is empty.
  batch_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return got;
}

}  // namespace corvane::plugin
