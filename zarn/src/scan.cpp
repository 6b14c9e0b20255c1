#include "scan.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zarn {

namespace {

const char kMagic[8] = {'Z', 'S', 'C', 'A', 'N', '1', '\n', '\0'};
constexpr size_t kHead = 8 + 8 + 8;                          // magic, scan start, count
constexpr size_t kEntryFixed = 8 * 4 + 1 + GIT_OID_RAWSZ;  // after an entry's path

void put_u64(std::string& o, uint64_t v) { o.append(reinterpret_cast<const char*>(&v), 8); }

uint64_t u64_at(std::string_view s, size_t i) {
  uint64_t v;
  std::memcpy(&v, s.data() + i, 8);
  return v;
}

// The entry at `i`, moving `i` past it; false when the bytes end first.
bool decode_entry(std::string_view s, size_t& i, std::string_view& path, WEntry& e) {
  if (s.size() - i < 8) return false;
  const uint64_t len = u64_at(s, i);
  if (s.size() - i - 8 < len || s.size() - i - 8 - len < kEntryFixed) return false;
  path = s.substr(i + 8, len);
  i += 8 + len;
  e.size = u64_at(s, i);
  e.mtime_ns = static_cast<int64_t>(u64_at(s, i + 8));
  e.ctime_ns = static_cast<int64_t>(u64_at(s, i + 16));
  e.ino = u64_at(s, i + 24);
  e.has_oid = s[i + 32] == '\1';
  std::memcpy(e.oid.id, s.data() + i + 33, GIT_OID_RAWSZ);
  i += kEntryFixed;
  return true;
}

}  // namespace

std::optional<ScanCache> load_cache() {
  auto s = read_file(kScan);
  if (!s || s->size() < kHead || s->compare(0, 8, kMagic, 8) != 0) return std::nullopt;
  ScanCache c;
  c.time_ns = static_cast<int64_t>(u64_at(*s, 8));
  const uint64_t n = u64_at(*s, 16);
  size_t i = kHead;
  for (uint64_t k = 0; k < n; ++k) {
    std::string_view path;
    WEntry e;
    if (!decode_entry(*s, i, path, e)) return std::nullopt;
    c.files.emplace_hint(c.files.end(), path, e);
  }
  if (s->compare(i, std::string::npos, "END1") != 0) return std::nullopt;
  return c;
}

std::unique_ptr<ScanReader> ScanReader::open() {
  std::unique_ptr<ScanReader> r(new ScanReader());
  r->fd_ = ::open(kScan, O_RDONLY | O_CLOEXEC);
  if (r->fd_ < 0 || !r->fill(kHead) || r->buf_.compare(0, 8, kMagic, 8) != 0) return nullptr;
  r->time_ns_ = static_cast<int64_t>(u64_at(r->buf_, 8));
  r->left_ = u64_at(r->buf_, 16);
  r->at_ = kHead;
  return r;
}

ScanReader::~ScanReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScanReader::fill(size_t n) {
  if (buf_.size() - at_ >= n) return true;
  buf_.erase(0, at_);
  at_ = 0;
  char chunk[65536];
  while (buf_.size() < n) {
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

bool ScanReader::next() {
  if (left_ == 0 || !fill(8) || !fill(8 + u64_at(buf_, at_) + kEntryFixed)) return have_ = false;
  std::string_view path;
  decode_entry(buf_, at_, path, entry_);
  path_ = path;
  --left_;
  return have_ = true;
}

std::optional<WEntry> ScanReader::find(std::string_view path) {
  if (!started_) {
    started_ = true;
    next();
  }
  while (have_ && path_ < path) next();
  if (have_ && path_ == path) return entry_;
  return std::nullopt;
}

ScanWriter::ScanWriter(int64_t time_ns) {
  try {
    file_ = std::make_unique<StreamedFile>(kScan);
  } catch (const Fail& f) {
    failed_ = f.what();
    return;
  }
  std::string& o = file_->buffer();
  o.assign(kMagic, 8);
  put_u64(o, static_cast<uint64_t>(time_ns));
  put_u64(o, 0);  // the count, set by finish()
}

void ScanWriter::add(std::string_view path, const WEntry& e) {
  if (!file_) return;
  std::string& o = file_->buffer();
  put_u64(o, path.size());
  o += path;
  put_u64(o, e.size);
  put_u64(o, static_cast<uint64_t>(e.mtime_ns));
  put_u64(o, static_cast<uint64_t>(e.ctime_ns));
  put_u64(o, e.ino);
  o += e.has_oid ? '\1' : '\0';
  o.append(reinterpret_cast<const char*>(e.oid.id), GIT_OID_RAWSZ);
  ++count_;
  try {
    file_->flush_if_full();
  } catch (const Fail& f) {
    drop(f.what());
  }
}

void ScanWriter::finish() {
  if (file_) {
    try {
      file_->buffer() += "END1";
      file_->patch(16, std::string_view(reinterpret_cast<const char*>(&count_), 8));
      file_->commit();
      return;
    } catch (const Fail& f) {
      drop(f.what());
    }
  }
  // The old scan no longer describes the folder, and the quick status must not take it.
  ::unlink(kScan);
  warn("the scan was not kept, the next status reads the whole folder: " + failed_);
}

void ScanWriter::drop(const std::string& why) {
  file_.reset();
  failed_ = why;
}

}  // namespace zarn
