#include "scan.hpp"

#include "cancel.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {

namespace {

const char magic_bytes[8] = {'Z', 'S', 'C', 'A', 'N', '2', '\n', '\0'};
constexpr size_t head_bytes = 8 + 8 + 8 + 8 + 8;                  // magic, scan start, folder's device and inode, count
constexpr size_t count_at = head_bytes - 8;
constexpr size_t entry_fixed_bytes = 8 * 4 + 1 + GIT_OID_RAWSZ;  // after an entry's path
constexpr size_t end_bytes = 4 + 8;                               // the end mark and the sum

// The project folder the scan describes: a scan copied along with `.zarn` into another folder, or
// onto another disk, names inodes that are not its files'.
std::pair<uint64_t, uint64_t> folder_identity() {
  struct stat info;
  if (::stat(".", &info) != 0) return {0, 0};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

uint64_t u64_at(std::string_view bytes, size_t at) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

// The entry at `at`, moving `at` past it; false when the bytes end first.
bool decode_entry(std::string_view bytes, size_t& at, std::string_view& path, WorkingEntry& entry) {
  if (bytes.size() - at < 8) return false;
  const uint64_t length = u64_at(bytes, at);
  if (bytes.size() - at - 8 < length || bytes.size() - at - 8 - length < entry_fixed_bytes) return false;
  path = bytes.substr(at + 8, length);
  at += 8 + length;
  entry.size = u64_at(bytes, at);
  entry.mtime_ns = static_cast<int64_t>(u64_at(bytes, at + 8));
  entry.ctime_ns = static_cast<int64_t>(u64_at(bytes, at + 16));
  entry.ino = u64_at(bytes, at + 24);
  entry.has_oid = bytes[at + 32] == '\1';
  std::memcpy(entry.oid.id, bytes.data() + at + 33, GIT_OID_RAWSZ);
  at += entry_fixed_bytes;
  return true;
}

}  // namespace

void ScanSum::add(std::string_view bytes) {
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) hash_ = (hash_ ^ u64_at(bytes, at)) * 0x100000001b3ull;
  for (; at < bytes.size(); ++at) hash_ = (hash_ ^ static_cast<unsigned char>(bytes[at])) * 0x100000001b3ull;
  hash_ ^= hash_ >> 29;
}

std::unique_ptr<ScanReader> ScanReader::open() {
  std::unique_ptr<ScanReader> reader(new ScanReader());
  reader->fd_ = ::open(scan_path, O_RDONLY | O_CLOEXEC);
  if (reader->fd_ < 0 || !reader->fill(head_bytes) || reader->buffer_.compare(0, 8, magic_bytes, 8) != 0) return nullptr;
  const auto [dev, ino] = folder_identity();
  if (u64_at(reader->buffer_, 16) != dev || u64_at(reader->buffer_, 24) != ino) return nullptr;
  reader->time_ns_ = static_cast<int64_t>(u64_at(reader->buffer_, 8));
  reader->left_ = u64_at(reader->buffer_, count_at);
  reader->head_.assign(reader->buffer_, 0, head_bytes);
  reader->at_ = head_bytes;
  return reader;
}

ScanReader::~ScanReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScanReader::fill(size_t count) {
  if (buffer_.size() - at_ >= count) return true;
  buffer_.erase(0, at_);
  at_ = 0;
  char chunk[65536];
  while (buffer_.size() < count) {
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool ScanReader::next() {
  if (left_ == 0 || !fill(8)) return have_ = false;
  // A damaged length ends the scan where it stands: one past any size (the sum would wrap) must
  // not pass for a short entry, and reading stops at the end of the file whatever it claims.
  const uint64_t length = u64_at(buffer_, at_);
  if (length > std::numeric_limits<size_t>::max() - 8 - entry_fixed_bytes || !fill(8 + length + entry_fixed_bytes)) return have_ = false;
  std::string_view path;
  const size_t from = at_;
  if (!decode_entry(buffer_, at_, path, entry_)) return have_ = false;
  sum_.add(std::string_view(buffer_).substr(from, at_ - from));
  path_ = path;
  --left_;
  return have_ = true;
}

bool ScanReader::whole() {
  if (left_ != 0 || !fill(end_bytes) || buffer_.compare(at_, 4, "END1") != 0) return false;
  ScanSum sum = sum_;
  sum.add(head_);
  return u64_at(buffer_, at_ + 4) == sum.value();
}

bool ScanReader::sound() {
  while (next()) {
  }
  return whole();
}

std::optional<WorkingEntry> ScanReader::find(std::string_view path) {
  if (!started_) {
    started_ = true;
    next();
  }
  while (have_ && path_ < path) next();
  if (have_ && path_ == path) return entry_;
  return std::nullopt;
}

ScanWriter::ScanWriter(int64_t time_ns, Keep keep) : time_ns_(time_ns) {
  if (keep == Keep::WhenSame) same_ = ScanReader::open();
  if (!same_) start();
}

void ScanWriter::start() {
  try {
    file_ = std::make_unique<StreamedFile>(scan_path);
  } catch (const Fail& failure) {
    failed_ = failure.what();
    return;
  }
  std::string& buffer = file_->buffer();
  buffer.assign(magic_bytes, 8);
  put_u64(buffer, static_cast<uint64_t>(time_ns_));
  const auto [dev, ino] = folder_identity();
  put_u64(buffer, dev);
  put_u64(buffer, ino);
  head_ = buffer;
  put_u64(buffer, 0);  // the count, set by finish()
}

void ScanWriter::put(std::string_view path, const WorkingEntry& entry) {
  std::string& buffer = file_->buffer();
  const size_t from = buffer.size();
  put_u64(buffer, path.size());
  buffer += path;
  put_u64(buffer, entry.size);
  put_u64(buffer, static_cast<uint64_t>(entry.mtime_ns));
  put_u64(buffer, static_cast<uint64_t>(entry.ctime_ns));
  put_u64(buffer, entry.ino);
  buffer += entry.has_oid ? '\1' : '\0';
  buffer.append(reinterpret_cast<const char*>(entry.oid.id), GIT_OID_RAWSZ);
  sum_.add(std::string_view(buffer).substr(from));
  try {
    file_->flush_if_full();
  } catch (const Fail& failure) {
    drop(failure.what());
  }
}

namespace {

// Whether the kept entry says all that a new one would: a version the kept scan could not trust
// yet (read too soon after its file was written) is trusted by a new scan, which is worth writing.
bool says_the_same(const ScanReader& kept, const WorkingEntry& entry) {
  const WorkingEntry& known = kept.entry();
  return known.size == entry.size && known.mtime_ns == entry.mtime_ns && known.ctime_ns == entry.ctime_ns && known.ino == entry.ino &&
         known.has_oid == entry.has_oid && (!entry.has_oid || (git_oid_equal(&known.oid, &entry.oid) && known.mtime_ns < kept.time_ns() - racy_margin_ns));
}

}  // namespace

void ScanWriter::differs() {
  same_.reset();
  start();
  // The entries so far are those the kept scan begins with.
  auto kept = ScanReader::open();
  for (uint64_t i = 0; file_ && i < count_; ++i) {
    if (!kept || !kept->step()) return drop("the kept scan changed while it was read");
    put(kept->path(), kept->entry());
  }
}

void ScanWriter::add(std::string_view path, const WorkingEntry& entry) {
  if (same_) {
    if (same_->step() && same_->path() == path && says_the_same(*same_, entry)) {
      ++count_;
      return;
    }
    differs();
  }
  if (!file_) return;
  put(path, entry);
  ++count_;
}

void ScanWriter::finish() {
  if (same_) {
    // Every entry is the kept one: the kept scan stays as it is, its start included.
    if (!same_->step() && same_->whole()) return;
    differs();
  }
  if (file_) {
    try {
      put_u64(head_, count_);
      sum_.add(head_);
      file_->buffer() += "END1";
      put_u64(file_->buffer(), sum_.value());
      file_->patch(count_at, std::string_view(reinterpret_cast<const char*>(&count_), 8));
      file_->commit();
      return;
    } catch (const Fail& failure) {
      drop(failure.what());
    }
  }
  // The old scan no longer describes the folder, and the quick status must not take it.
  ::unlink(scan_path);
  warn("the scan was not kept, the next status reads the whole folder: " + failed_);
}

void ScanWriter::drop(const std::string& why) {
  file_.reset();
  failed_ = why;
}

namespace {

// Whether rewriting the scan costs less than reading the staged files again: each costs its bytes
// and, for a file, about what 16 KiB of reading costs in opening and closing it.
bool worth_handing(const JournalByPath& journal) {
  struct stat info;
  if (::stat(scan_path, &info) != 0 || ::access(scan_stale_path, F_OK) == 0) return false;
  constexpr uint64_t per_file_bytes = 16 << 10;
  return journal.read_bytes() + journal.read_files() * per_file_bytes >= static_cast<uint64_t>(info.st_size);
}

bool same_file(const StagedOp& op, const WorkingEntry& entry) {
  return op.size == entry.size && op.mtime_ns == entry.mtime_ns && op.ctime_ns == entry.ctime_ns && op.ino == entry.ino;
}

// Whether the file is still as it was staged: one changed since then keeps its old scan entry.
bool unchanged_since(const StagedOp& op) {
  struct stat info;
  if (::lstat(std::string(op.path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return same_file(op, entry_from(info));
}

}  // namespace

void hand_versions_to_scan(const JournalByPath& journal, const std::function<void(std::string_view)>& unsettled) {
  auto scan = worth_handing(journal) ? ScanReader::open() : nullptr;
  if (!scan) return journal.for_each([&](std::string_view path, const StagedOp*) { unsettled(path); });
  // A removed path needs reading again only when the scan holds a file there, or under it, that
  // no later record settles.
  std::optional<std::string> removed;
  bool removed_told = false;
  auto under = [](std::string_view path, std::string_view root) {
    return root.empty() || (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'));
  };
  auto left_as_it_was = [&](std::string_view path) {
    if (removed && !removed_told && under(path, *removed)) {
      unsettled(*removed);
      removed_told = true;
    }
  };
  ScanWriter fresh(scan->time_ns());
  bool more = scan->step();
  auto pass = [&] {
    left_as_it_was(scan->path());
    fresh.add(scan->path(), scan->entry());
    more = scan->step();
  };
  journal.for_each([&](std::string_view path, const StagedOp* op) {
    check_cancel();
    while (more && scan->path() < path) pass();
    if (!op) {
      if (!removed || !under(path, *removed)) {
        removed = std::string(path);
        removed_told = false;
      }
      if (more && scan->path() == path) pass();
      return;
    }
    if (!(more && scan->path() == path)) return unsettled(path);
    WorkingEntry entry = scan->entry();
    if (op->staged_ns != 0 && same_file(*op, entry) && unchanged_since(*op)) {
      entry.has_oid = true;
      entry.oid = op->oid;
    } else {
      unsettled(path);
    }
    fresh.add(scan->path(), entry);
    more = scan->step();
  });
  while (more) pass();
  // A damaged scan is not rewritten whole: the quick status stops trusting it instead.
  if (scan->whole()) fresh.finish();
  else invalidate_quick();
}

}  // namespace zarn
