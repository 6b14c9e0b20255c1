#include "staging.hpp"

#include "cancel.hpp"
#include "test_seams.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace zarn {

namespace {

// File: the magic, then batches of [u64 payload length][u64 FNV-1a of the payload][u64 length of
// least][u64 length of greatest][least][greatest][u64 FNV-1a of the head before it][payload], least and greatest being the least and
// the greatest path the batch's records name: a run reads the records of the batches that can
// decide its paths and passes over the others unread. Payload: records of [kind][u64 path length][path] and, for files, [oid][mode][size][mtime][ctime]
// [ino][staged time], numbers in the machine's byte order (the journal never leaves it: a copied
// or restored `.zarn` meets a reset before its next save point).
const char magic_bytes[8] = {'Z', 'S', 'T', 'A', 'G', 'E', '2', '\n'};

constexpr uint64_t fnv_basis = 1469598103934665603ull;

uint64_t fnv1a(std::string_view bytes, uint64_t hash = fnv_basis) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

constexpr size_t file_tail_bytes = GIT_OID_RAWSZ + 8 * 6;  // what follows a File record's path

// The journal read front to back through a buffer of about one record: a stage run keeps only a
// few records of a journal that may hold every file of the project.
class FileStream {
 public:
  FileStream(int fd, uint64_t size, size_t chunk = 1 << 20) : fd_(fd), size_(size), chunk_(chunk) {}
  uint64_t pos() const { return pos_; }
  std::string_view ahead(size_t count) const { return std::string_view(buffer_).substr(at_, count); }
  void skip(size_t count) {
    at_ += count;
    pos_ += count;
  }
  // Moves `count` bytes on, reading only what is not buffered yet when it must.
  bool pass(uint64_t count) {
    if (buffer_.size() - at_ >= count) {
      skip(static_cast<size_t>(count));
      return true;
    }
    const uint64_t beyond = count - (buffer_.size() - at_);
    if (::lseek(fd_, static_cast<off_t>(beyond), SEEK_CUR) < 0) return false;
    buffer_.clear();
    at_ = 0;
    pos_ += count;
    return true;
  }
  // At least `count` bytes ahead of the read position, unless the file ends first.
  bool fill(uint64_t count) {
    if (buffer_.size() - at_ >= count) return true;
    if (count > size_ - pos_) return false;  // also keeps a damaged length from sizing the buffer
    buffer_.erase(0, at_);
    at_ = 0;
    while (buffer_.size() < count) {
      const size_t had = buffer_.size(), want = std::max<size_t>(chunk_, count - had);
      ssize_t got = 0;
      int error_number = 0;
      buffer_.resize_and_overwrite(had + want, [&](char* data, size_t) {  // no zeroing of what read() fills
        got = ::read(fd_, data + had, want);
        error_number = errno;
        return had + (got > 0 ? static_cast<size_t>(got) : 0);
      });
      if (got == 0 || (got < 0 && error_number != EINTR)) return false;
    }
    return true;
  }
  // The whole record at the read position, within the `left` bytes of its batch; none when it
  // is cut short or of no known kind.
  std::optional<std::string_view> record(uint64_t left) {
    if (left < 9 || !fill(9)) return std::nullopt;
    const char kind = buffer_[at_];
    uint64_t length;
    std::memcpy(&length, buffer_.data() + at_ + 1, 8);
    if (kind != StagedOp::File && kind != StagedOp::Remove) return std::nullopt;
    const uint64_t tail = kind == StagedOp::File ? file_tail_bytes : 0;
    if (length > left - 9 || tail > left - 9 - length || !fill(9 + length + tail)) return std::nullopt;
    return ahead(static_cast<size_t>(9 + length + tail));
  }

 private:
  int fd_;
  uint64_t size_;
  size_t chunk_;
  uint64_t pos_ = 0;
  std::string buffer_;
  size_t at_ = 0;
};

constexpr size_t head_fixed_bytes = 8 * 4;  // before a batch's least and greatest paths

// Appends the framed batch to `into`, encoded in place.
void encode(const std::vector<StagedOp>& batch, std::string& into) {
  const size_t frame = into.size();
  auto [least, greatest] = std::minmax_element(batch.begin(), batch.end(), [](const StagedOp& a, const StagedOp& b) { return a.path < b.path; });
  into.append(head_fixed_bytes, '\0');  // the payload's length and checksum, known once it is encoded
  std::memcpy(into.data() + frame + 16, std::array<uint64_t, 2>{least->path.size(), greatest->path.size()}.data(), 16);
  into += least->path;
  into += greatest->path;
  const size_t payload_at = into.size() + 8;
  put_u64(into, 0);  // the head's checksum
  for (auto& op : batch) {
    into += static_cast<char>(op.kind);
    put_u64(into, op.path.size());
    into += op.path;
    if (op.kind != StagedOp::File) continue;
    into.append(reinterpret_cast<const char*>(op.oid.id), GIT_OID_RAWSZ);
    put_u64(into, op.mode);
    put_u64(into, op.size);
    put_u64(into, static_cast<uint64_t>(op.mtime_ns));
    put_u64(into, static_cast<uint64_t>(op.ctime_ns));
    put_u64(into, op.ino);
    put_u64(into, static_cast<uint64_t>(op.staged_ns));
  }
  const std::string_view payload = std::string_view(into).substr(payload_at);
  const uint64_t head[2] = {payload.size(), fnv1a(payload)};
  std::memcpy(into.data() + frame, head, sizeof head);
  const uint64_t head_sum = fnv1a(std::string_view(into).substr(frame, payload_at - 8 - frame));
  std::memcpy(into.data() + payload_at - 8, &head_sum, 8);
}

// Reads the record at `reader.at` and moves past it.
bool decode_one(ByteReader& reader, StagedOp& op) {
  std::string_view kind, path, oid;
  uint64_t length, mode;
  if (!reader.bytes(1, kind) || !reader.u64(length) || !reader.bytes(length, path)) return false;
  op.kind = static_cast<StagedOp::Kind>(kind[0]);
  op.path = path;
  if (op.kind == StagedOp::Remove) return true;
  if (op.kind != StagedOp::File || !reader.bytes(GIT_OID_RAWSZ, oid) || !reader.u64(mode) || !reader.u64(op.size) || !reader.i64(op.mtime_ns) ||
      !reader.i64(op.ctime_ns) || !reader.u64(op.ino) || !reader.i64(op.staged_ns))
    return false;
  std::memcpy(op.oid.id, oid.data(), GIT_OID_RAWSZ);
  op.mode = static_cast<uint32_t>(mode);
  return true;
}

std::string_view record_path(std::string_view record) {
  uint64_t length;
  std::memcpy(&length, record.data() + 1, 8);
  return record.substr(9, length);
}

struct JournalFile {
  int fd = -1;
  uint64_t size = 0;
  JournalFile() {
    fd = ::open(staged_path, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && ::fstat(fd, &info) == 0) size = static_cast<uint64_t>(info.st_size);
  }
  ~JournalFile() {
    if (fd >= 0) ::close(fd);
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
};

// Streams the journal's records batch by batch: each goes to `record` as it passes, and `whole`
// follows every batch whose checksum holds. The first batch cut short or damaged ends the reading;
// what `record` got of it is not to be taken. A batch for which `pass(least, greatest)` holds is passed
// over unread, unless it is the last: a run killed while it appended tears the last batch only,
// and every appending run reads the last batch whole first, so each batch but the last was found
// whole once. Returns the bytes of whole batches, the magic included (0 when the file does not
// begin with it).
uint64_t stream_batches(const JournalFile& file, const std::function<void(std::string_view)>& record,
                        const std::function<void()>& whole,
                        const std::function<bool(std::string_view, std::string_view)>& pass = {}) {
  // A reader that passes over batches reads in small pieces, so that a batch passed over is not read.
  FileStream in(file.fd, file.size, pass ? 16 << 10 : 1 << 20);
  if (!in.fill(sizeof magic_bytes) || in.ahead(sizeof magic_bytes) != std::string_view(magic_bytes, sizeof magic_bytes)) return 0;
  in.skip(sizeof magic_bytes);
  uint64_t valid = in.pos();
  while (in.fill(head_fixed_bytes)) {
    uint64_t head[4];
    std::memcpy(head, in.ahead(head_fixed_bytes).data(), head_fixed_bytes);
    // Lengths past the file's end are a torn head, and keep the sums below from wrapping.
    if (head[2] > file.size || head[3] > file.size || !in.fill(head_fixed_bytes + head[2] + head[3] + 8)) return valid;
    const size_t head_size = static_cast<size_t>(head_fixed_bytes + head[2] + head[3] + 8);
    const std::string_view framed = in.ahead(head_size);
    uint64_t head_sum;
    std::memcpy(&head_sum, framed.data() + head_size - 8, 8);
    if (head_sum != fnv1a(framed.substr(0, head_size - 8))) return valid;
    if (head[0] > file.size - in.pos() - head_size) return valid;  // cut short
    const bool last = in.pos() + head_size + head[0] == file.size;
    if (pass && !last && pass(framed.substr(head_fixed_bytes, head[2]), framed.substr(head_fixed_bytes + head[2], head[3]))) {
      if (!in.pass(head_size + head[0])) return valid;
      whole();
      valid = in.pos();
      continue;
    }
    in.skip(head_size);
    uint64_t left = head[0], sum = fnv_basis;
    while (left > 0) {
      const std::optional<std::string_view> found = in.record(left);
      if (!found) return valid;
      sum = fnv1a(*found, sum);
      record(*found);
      left -= found->size();
      in.skip(found->size());
    }
    if (sum != head[1]) return valid;
    whole();
    valid = in.pos();
  }
  return valid;
}

void write_at(int fd, std::string_view data, off_t at, const char* what = staged_path) {
  while (!data.empty()) {
    ssize_t written = ::pwrite(fd, data.data(), data.size(), at);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw Fail(std::string("cannot write ") + what + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(written));
    at += written;
  }
}

}  // namespace

StagedJournal StagedJournal::load() {
  return read([](std::string_view) { return true; }, {}, true);
}

namespace {

// Whether a batch whose records' paths lie between `least` and `greatest` may hold one that decides one of
// `paths` (sorted) or a file under one: a record at the path, at one of its folders (`folders`,
// sorted, "" for the top among them) or under it.
bool may_decide(const std::vector<std::string_view>& paths, const std::vector<std::string_view>& folders,
                std::string_view least, std::string_view greatest) {
  auto any_between = [&](const std::vector<std::string_view>& sorted) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), least);
    return it != sorted.end() && *it <= greatest;
  };
  if (any_between(paths) || any_between(folders)) return true;
  // A record under a path that sorts before `least`: then `least` begins with that path and a slash, or
  // with a byte that sorts before the slash ("a.txt" lies between "a" and "a/b").
  for (size_t length = 1; length < least.size(); ++length)
    if (static_cast<unsigned char>(least[length]) <= '/' && std::binary_search(paths.begin(), paths.end(), least.substr(0, length)))
      return true;
  return false;
}

}  // namespace

StagedJournal StagedJournal::load_for(const std::vector<std::string>& paths) {
  // A record that decides a path shares its top folder (or name): a journal of every file of a
  // project is mostly passed over at the cost of one short look-up a record.
  std::unordered_set<std::string_view> tops, named, folders;
  auto top = [](std::string_view path) { return path.substr(0, path.find('/')); };
  for (const std::string& path : paths) {
    if (path.empty()) return load();  // everything
    tops.insert(top(path));
    named.insert(path);
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
      folders.insert(std::string_view(path).substr(0, pos));
  }
  // The batches of the runs before, each staging paths of its own, are mostly passed over unread.
  std::vector<std::string_view> sorted_paths(named.begin(), named.end()), sorted_folders(folders.begin(), folders.end());
  sorted_folders.push_back("");
  std::sort(sorted_paths.begin(), sorted_paths.end());
  std::sort(sorted_folders.begin(), sorted_folders.end());
  return read(
      [&](std::string_view path) {
        if (path.empty()) return true;
        if (!tops.count(top(path))) return false;
        if (named.count(path) || folders.count(path)) return true;
        for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1))
          if (named.count(path.substr(0, pos))) return true;
        return false;
      },
      [&](std::string_view least, std::string_view greatest) { return !may_decide(sorted_paths, sorted_folders, least, greatest); }, false);
}

StagedJournal StagedJournal::read(const std::function<bool(std::string_view)>& keep,
                                  const std::function<bool(std::string_view, std::string_view)>& pass, bool whole) {
  StagedJournal journal;
  const JournalFile file;
  if (file.fd < 0) return journal;
  journal.file_size_ = file.size;
  if (whole) journal.data_.reserve(journal.file_size_);
  size_t kept_records = 0, kept_bytes = 0;  // those of whole batches
  journal.valid_ = stream_batches(
      file,
      [&](std::string_view record) {
        if (!keep(record_path(record))) return;
        journal.at_.push_back(journal.data_.size());
        journal.data_.append(record);
      },
      [&] { kept_records = journal.at_.size(), kept_bytes = journal.data_.size(); }, pass);
  journal.at_.resize(kept_records);
  journal.data_.resize(kept_bytes);
  journal.at_.shrink_to_fit();
  if (!whole) journal.data_.shrink_to_fit();
  return journal;
}

StagedOp StagedJournal::op(size_t index) const {
  ByteReader reader{data_, at_[index]};
  StagedOp op;
  decode_one(reader, op);  // checked when loaded
  return op;
}

std::string_view StagedJournal::path(size_t index) const { return record_path(std::string_view(data_).substr(at_[index])); }

void StagedJournal::append(const std::vector<StagedOp>& batch) {
  if (batch.empty()) return;
  int fd = ::open(staged_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw Fail(std::string("cannot write ") + staged_path + ": " + std::strerror(errno));
  try {
    std::string data;
    if (valid_ == 0) data.assign(magic_bytes, sizeof magic_bytes);
    encode(batch, data);
    // A torn batch of a killed run goes first, or it would hide this one from every reader.
    if (file_size_ != valid_ && ::ftruncate(fd, static_cast<off_t>(valid_)) != 0)
      throw Fail(std::string("cannot repair ") + staged_path + ": " + std::strerror(errno));
    write_at(fd, data, static_cast<off_t>(valid_));
    if (::close(fd) != 0) throw Fail(std::string("cannot write ") + staged_path + ": " + std::strerror(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
}

void clear_staged() {
  if (::unlink(staged_path) != 0 && errno != ENOENT)
    throw Fail(std::string("cannot reset ") + staged_path + ": " + std::strerror(errno));
}

StagedLookup::StagedLookup(const StagedJournal& journal) : journal_(journal), by_path_(journal.size()) {
  for (size_t index = 0; index < by_path_.size(); ++index) by_path_[index] = static_cast<uint32_t>(index);
  std::sort(by_path_.begin(), by_path_.end(), [&](uint32_t a, uint32_t b) {
    int paths = journal_.path(a).compare(journal_.path(b));
    return paths < 0 || (paths == 0 && a < b);
  });
}

void StagedLookup::add(const StagedOp& op) {
  added_.push_back(op);  // copied out by file(), so growing may move it
  const size_t order = journal_.size() + added_.size();
  auto& [latest, index] = added_latest_[op.path];
  latest.any_at = order;
  if (op.kind == StagedOp::File) latest.file_at = order;
  index = added_.size() - 1;
}

StagedLookup::Latest StagedLookup::journal_latest(std::string_view path) const {
  auto less = [&](uint32_t index, std::string_view wanted) { return journal_.path(index) < wanted; };
  auto first = std::lower_bound(by_path_.begin(), by_path_.end(), path, less);
  Latest latest;
  for (auto it = first; it != by_path_.end() && journal_.path(*it) == path; ++it) {
    latest.any_at = *it + 1;
    if (journal_.op(*it).kind == StagedOp::File) latest.file_at = *it + 1;
  }
  return latest;
}

StagedLookup::Latest StagedLookup::latest(std::string_view path) const {
  auto added = added_latest_.find(path);  // later than any of the journal's
  return added == added_latest_.end() ? journal_latest(path) : added->second.first;
}

bool StagedLookup::later_file_under(std::string_view rel, size_t at) const {
  const std::string prefix = std::string(rel) + "/";
  auto less = [&](uint32_t index, std::string_view wanted) { return journal_.path(index) < wanted; };
  for (auto it = std::lower_bound(by_path_.begin(), by_path_.end(), prefix, less);
       it != by_path_.end() && journal_.path(*it).starts_with(prefix); ++it)
    if (*it + 1 > at && journal_.op(*it).kind == StagedOp::File) return true;
  for (auto it = added_latest_.lower_bound(prefix); it != added_latest_.end() && it->first.starts_with(prefix); ++it)
    if (it->second.first.file_at > at) return true;
  return false;
}

std::optional<StagedOp> StagedLookup::file(std::string_view rel) const {
  const Latest own = latest(rel);
  if (own.any_at == 0 || own.file_at != own.any_at) return std::nullopt;
  const size_t at = own.any_at;
  // A later record at one of rel's folders (removed, or made a file) undoes it...
  for (size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1))
    if (latest(rel.substr(0, end)).any_at > at) return std::nullopt;
  if (latest("").any_at > at) return std::nullopt;
  // ...and so does a later file under rel, which made rel a folder.
  if (later_file_under(rel, at)) return std::nullopt;
  return at > journal_.size() ? added_[at - journal_.size() - 1] : journal_.op(at - 1);
}

namespace {

// The pieces hold entries of [u64 order][record], by path and then order: within one path, in the
// order the journal holds its records.
constexpr size_t default_piece_bytes = 4u << 20;

size_t piece_bytes() {
  const std::string value = seams::value("JOURNAL_PIECE");  // a test's, to merge many small pieces
  return value.empty() ? default_piece_bytes : std::max<size_t>(1, std::strtoull(value.c_str(), nullptr, 10));
}

uint64_t u64_at(std::string_view bytes, size_t at) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

size_t record_size(std::string_view bytes, size_t at) {  // of the record at `at`, read whole before
  return 9 + u64_at(bytes, at + 1) + (bytes[at] == StagedOp::File ? file_tail_bytes : 0);
}

}  // namespace

struct JournalByPath::Piece {
  int fd = -1;                  // an unlinked temporary file of the entries in order, or
  std::string bytes;            // the entries as they came, for the last piece...
  std::vector<uint32_t> order;  // ...and where each begins, in order
  uint64_t size = 0;

  Piece() = default;
  Piece(Piece&& other) noexcept
      : fd(std::exchange(other.fd, -1)), bytes(std::move(other.bytes)), order(std::move(other.order)), size(other.size) {}
  Piece& operator=(Piece&&) = delete;
  ~Piece() {
    if (fd >= 0) ::close(fd);
  }
};

JournalByPath::JournalByPath(JournalByPath&&) noexcept = default;
JournalByPath& JournalByPath::operator=(JournalByPath&&) noexcept = default;
JournalByPath::~JournalByPath() = default;

namespace {

// The entries of a piece read forward: a file through a small buffer, the last piece where it
// lies.
class PieceCursor {
 public:
  PieceCursor(int fd, uint64_t size, const std::string& bytes, const std::vector<uint32_t>& sorted)
      : bytes_(bytes), sorted_(sorted) {
    if (fd < 0) return;
    if (::lseek(fd, 0, SEEK_SET) != 0) throw Fail(std::string("cannot read back the sorted staging journal: ") + std::strerror(errno));
    file_.emplace(fd, size, 64 << 10);
  }
  uint64_t order() const { return u64_at(entry_, 0); }
  std::string_view record() const { return entry_.substr(8); }
  std::string_view path() const { return record_path(record()); }
  bool next() {  // to the next entry; false after the last
    if (!file_) {
      if (next_ == sorted_.size()) return false;
      const uint32_t at = sorted_[next_++];
      entry_ = std::string_view(bytes_).substr(at, 8 + record_size(bytes_, at + 8));
      return true;
    }
    file_->skip(entry_.size());
    entry_ = {};
    if (!file_->fill(8 + 9)) return false;
    const size_t size = 8 + record_size(file_->ahead(8 + 9), 8);
    if (!file_->fill(size)) throw Fail("cannot read back the sorted staging journal");
    entry_ = file_->ahead(size);
    return true;
  }

 private:
  std::optional<FileStream> file_;
  const std::string& bytes_;
  const std::vector<uint32_t>& sorted_;
  size_t next_ = 0;
  std::string_view entry_;
};

// Sorts the entries of `pending` (starting at `at`) by path and then order.
void sort_entries(const std::string& pending, std::vector<uint32_t>& at) {
  std::string_view entries = pending;
  auto path = [&](uint32_t entry) { return record_path(entries.substr(entry + 8)); };
  std::sort(at.begin(), at.end(), [&](uint32_t a, uint32_t b) {
    const int paths = path(a).compare(path(b));
    return paths < 0 || (paths == 0 && a < b);  // entries were added in journal order
  });
}

int unlinked_temp_file() {
  std::string name = std::string(temporary_folder) + "/sorted-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw Fail(std::string("cannot sort the staging journal: ") + std::strerror(errno));
  ::unlink(name.c_str());  // nothing left behind, however the run ends
  return fd;
}

}  // namespace

JournalByPath JournalByPath::load() {
  JournalByPath journal;
  const JournalFile file;
  if (file.fd < 0) return journal;
  const size_t max_bytes = piece_bytes();
  std::string pending;  // sized once: grown by doubling, the last piece would keep twice its bytes
  pending.reserve(static_cast<size_t>(std::min<uint64_t>(max_bytes, file.size)) + 4096);
  std::vector<uint32_t> at;
  uint64_t order = 0, files = 0, bytes = 0;
  auto flush = [&](bool last) {
    sort_entries(pending, at);
    Piece piece;
    if (last) {
      piece.bytes = std::move(pending);
      piece.order = std::move(at);
    } else {
      piece.fd = unlinked_temp_file();
      std::string out;
      auto write_out = [&] {
        write_at(piece.fd, out, static_cast<off_t>(piece.size), "the sorted staging journal");
        piece.size += out.size();
        out.clear();
      };
      for (uint32_t entry : at) {
        out.append(std::string_view(pending).substr(entry, 8 + record_size(pending, entry + 8)));
        if (out.size() >= (1u << 20)) write_out();
      }
      write_out();
      pending.clear();
      at.clear();
    }
    journal.pieces_.push_back(std::move(piece));
  };
  stream_batches(
      file,
      [&](std::string_view record) {
        if (!pending.empty() && pending.size() + 8 + record.size() > max_bytes) flush(false);
        at.push_back(static_cast<uint32_t>(pending.size()));
        put_u64(pending, order++);
        pending.append(record);
        const size_t tail = 9 + record_path(record).size() + GIT_OID_RAWSZ;
        if (record[0] == StagedOp::File && u64_at(record, tail + 40) != 0) {  // read when staged
          ++files;
          bytes += u64_at(record, tail + 8);
        }
      },
      [&] {
        journal.records_ = order;
        journal.read_files_ = files;
        journal.read_bytes_ = bytes;
      });
  // The records of a batch that did not end whole are the last ones added.
  while (!at.empty() && u64_at(pending, at.back()) >= journal.records_) {
    pending.resize(at.back());
    at.pop_back();
  }
  if (!at.empty()) flush(true);
  return journal;
}

namespace {

// One path's records from every piece, folded oldest first.
struct PathRecords {
  std::string path;
  std::string latest;          // its latest record
  uint64_t latest_at = 0;      // that record's order
  bool latest_is_file = false;
  bool has_file = false;       // a record made it a file, the last of them at `file_at`
  uint64_t file_at = 0;
};

// The pieces merged: the entry first in path order, then in journal order, on top.
class PieceMerge {
 public:
  PieceMerge(std::vector<PieceCursor>& cursors, uint64_t records) : records_(records) {
    for (PieceCursor& cursor : cursors) advance(&cursor);
  }

  // The next path's records into `out`; false once every piece is read.
  bool next(PathRecords& out) {
    if (heap_.empty()) return false;
    check_cancel();
    PieceCursor* cursor = pop();
    out.path.assign(cursor->path());
    out.has_file = false;
    for (;;) {  // the path's records, oldest first
      out.latest_at = cursor->order();
      out.latest_is_file = cursor->record()[0] == StagedOp::File;
      if (out.latest_is_file) out.file_at = out.latest_at, out.has_file = true;
      out.latest.assign(cursor->record());
      advance(cursor);
      if (heap_.empty() || heap_.front()->path() != out.path) return true;
      cursor = pop();
    }
  }

 private:
  static bool later(const PieceCursor* a, const PieceCursor* b) {
    const int paths = a->path().compare(b->path());
    return paths > 0 || (paths == 0 && a->order() > b->order());
  }
  void advance(PieceCursor* cursor) {
    // A torn batch's records may have gone into a written piece before its end was found.
    while (cursor->next())
      if (cursor->order() < records_) {
        heap_.push_back(cursor);
        std::push_heap(heap_.begin(), heap_.end(), later);
        return;
      }
  }
  PieceCursor* pop() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    PieceCursor* cursor = heap_.back();
    heap_.pop_back();
    return cursor;
  }

  std::vector<PieceCursor*> heap_;
  const uint64_t records_;
};

// A path's decision may wait for the paths after it: a later file under it makes it a folder.
// Everything under a path comes while the paths still begin with it, so the paths that do are
// kept open, and the ones decided leave in path order once those before them have.
class PathDecisions {
 public:
  explicit PathDecisions(const std::function<void(std::string_view, const StagedOp*)>& fn) : fn_(fn) {}

  void add(const PathRecords& records) {
    const std::string& path = records.path;
    while (!open_.empty() && !path.starts_with(open_.back().path)) close_open();
    bool file = records.latest_is_file && !path.empty();
    for (Open& folder : open_) {
      if (!folder.path.empty() && path[folder.path.size()] != '/') continue;  // not one of its folders
      if (folder.any_at > records.latest_at) file = false;  // removed, or made a file, after it
      if (folder.item != UINT64_MAX && records.has_file && records.file_at > folder.any_at)
        queue_[folder.item - queue_base_].file = false;  // a later file under it made it a folder
    }
    queue_.push_back({records.latest, file, file});
    open_.push_back({path, records.latest_at, file ? queue_base_ + queue_.size() - 1 : UINT64_MAX});
    emit_decided();
  }
  void finish() {
    while (!open_.empty()) close_open();
    emit_decided();
  }

 private:
  struct Item {
    std::string record;  // the path's latest
    bool file = false;   // the record is a file the path ends up as
    bool pending = false;
  };
  struct Open {
    std::string path;
    uint64_t any_at;  // the order of its latest record
    uint64_t item;    // its Item, while that is pending
  };

  void emit_decided() {
    while (!queue_.empty() && !queue_.front().pending) {
      const Item& item = queue_.front();
      StagedOp op;
      ByteReader reader{item.record};
      decode_one(reader, op);  // checked when the journal was read
      fn_(record_path(item.record), item.file ? &op : nullptr);
      queue_.pop_front();
      ++queue_base_;
    }
  }
  void close_open() {
    if (open_.back().item != UINT64_MAX) queue_[open_.back().item - queue_base_].pending = false;
    open_.pop_back();
  }

  const std::function<void(std::string_view, const StagedOp*)>& fn_;
  std::deque<Item> queue_;
  uint64_t queue_base_ = 0;  // the number of the queue's first item
  std::vector<Open> open_;
};

}  // namespace

void JournalByPath::for_each(const std::function<void(std::string_view, const StagedOp*)>& fn) const {
  std::vector<PieceCursor> cursors;
  cursors.reserve(pieces_.size());
  for (const Piece& piece : pieces_) cursors.emplace_back(piece.fd, piece.size, piece.bytes, piece.order);
  PieceMerge merge(cursors, records_);
  PathDecisions decisions(fn);
  PathRecords records;
  while (merge.next(records)) decisions.add(records);
  decisions.finish();
}

git_oid staged_tree(Repo& repo, git_tree* base, const StagedJournal& journal) {
  IndexPtr index;
  gitcheck(git_index_new(&index), "cannot build the staged tree");
  if (base) gitcheck(git_index_read_tree(index.get(), base), "cannot read tree into the staged tree");
  for (size_t i = 0; i < journal.size(); ++i) {
    const StagedOp op = journal.op(i);
    const std::string path(op.path);
    if (path.empty()) {
      gitcheck(git_index_clear(index.get()), "cannot build the staged tree");
      continue;
    }
    git_index_remove(index.get(), path.c_str(), 0);
    git_index_remove_directory(index.get(), path.c_str(), 0);
    if (op.kind != StagedOp::File) continue;
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
      git_index_remove(index.get(), path.substr(0, pos).c_str(), 0);
    git_index_entry entry{};
    entry.path = path.c_str();
    entry.mode = op.mode;
    entry.id = op.oid;
    gitcheck(git_index_add(index.get(), &entry), "cannot stage " + quote_path(path));
  }
  git_oid id;
  gitcheck(git_index_write_tree_to(&id, index.get(), repo.git()), "cannot build the staged tree");
  return id;
}

namespace {

using BuilderPtr = GitPtr<git_treebuilder, git_treebuilder_free>;

// The folders along the path of the file added last, the top level first. Files come in path
// order, so a folder's files and subfolders are contiguous: a folder is written, and goes into
// its parent, as soon as a path outside it comes.
class FolderStack {
 public:
  FolderStack(Repo& repo, std::vector<std::string>& dirs) : repo_(repo), dirs_(dirs) { open(""); }

  void add(std::string_view path, const git_oid& id, uint32_t mode) {
    const size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    while (!holds(open_.back().path, folder)) close_top();
    while (open_.back().path != folder) {
      const std::string& top = open_.back().path;
      size_t end = folder.find('/', top.empty() ? 0 : top.size() + 1);
      open(folder.substr(0, end == std::string_view::npos ? folder.size() : end));
    }
    insert(std::string(path.substr(slash + 1)), id, static_cast<git_filemode_t>(mode));
  }

  git_oid finish() {
    while (open_.size() > 1) close_top();
    git_oid id;
    gitcheck(git_treebuilder_write(&id, open_.back().builder.get()), "cannot build the staged tree");
    std::sort(dirs_.begin(), dirs_.end());
    return id;
  }

 private:
  struct Open {
    std::string path;
    BuilderPtr builder;
  };
  static bool holds(std::string_view folder, std::string_view inner) {
    return folder.empty() || inner == folder || (inner.starts_with(folder) && inner[folder.size()] == '/');
  }
  void open(std::string_view path) {
    Open folder{std::string(path), {}};
    gitcheck(git_treebuilder_new(&folder.builder, repo_.git(), nullptr), "cannot build the staged tree");
    open_.push_back(std::move(folder));
  }
  void insert(const std::string& name, const git_oid& id, git_filemode_t mode) {
    gitcheck(git_treebuilder_insert(nullptr, open_.back().builder.get(), name.c_str(), &id, mode),
             "cannot stage " + quote_path(join(open_.back().path, name)));
  }
  void close_top() {
    git_oid id;
    gitcheck(git_treebuilder_write(&id, open_.back().builder.get()), "cannot build the staged tree");
    std::string path = std::move(open_.back().path);
    open_.pop_back();
    insert(path.substr(path.rfind('/') + 1), id, GIT_FILEMODE_TREE);
    dirs_.push_back(std::move(path));
  }

  Repo& repo_;
  std::vector<std::string>& dirs_;
  std::vector<Open> open_;
};

}  // namespace

git_oid fresh_tree(Repo& repo, const JournalByPath& journal, const std::function<void(std::string_view, const git_oid&)>& on_file,
                   std::vector<std::string>& dirs) {
  FolderStack folders(repo, dirs);
  journal.for_each([&](std::string_view path, const StagedOp* op) {
    if (!op) return;  // removed, or undone by a later record
    folders.add(path, op->oid, op->mode);
    on_file(path, op->oid);
  });
  return folders.finish();
}

namespace {

// What the records leave of themselves, and what they take from the base tree. Every record
// drops its path and what lies under it (all of it for ""), and a file drops the files at its
// folders; the base tree is older than every record, so whatever any record drops of it is gone.
struct RecordEffect {
  std::map<std::string, std::pair<git_oid, uint32_t>, std::less<>> files;  // set, in path order
  std::set<std::string, std::less<>> dropped;
  std::set<std::string, std::less<>> file_folders;
  bool cleared = false;

  explicit RecordEffect(const StagedJournal& journal) {
    for (size_t i = 0; i < journal.size(); ++i) {
      const StagedOp op = journal.op(i);
      const std::string path(op.path);
      if (path.empty()) {
        files.clear();
        cleared = true;
        continue;
      }
      files.erase(path);
      const std::string prefix = path + "/";
      for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix);) it = files.erase(it);
      dropped.insert(path);
      if (op.kind != StagedOp::File) continue;
      for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        files.erase(path.substr(0, pos));
        file_folders.emplace(path, 0, pos);
      }
      files[path] = {op.oid, op.mode};
    }
  }

  bool takes_from_base(std::string_view path) const {
    if (cleared || file_folders.count(path)) return true;
    if (dropped.count(path)) return true;
    for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1))
      if (dropped.count(path.substr(0, pos))) return true;
    return false;
  }
};

}  // namespace

std::optional<EditedTree> edit_tree(Repo& repo, git_tree* base, const BaseFiles& base_files, const StagedJournal& journal) {
  if (!base) return std::nullopt;
  const RecordEffect effect(journal);
  EditedTree out;
  out.map = std::make_unique<TreeMapWriter>();
  FolderSet folders;
  auto keep = [&](std::string_view path, const git_oid& id) {
    out.map->file(path, id);
    folders.add_folders_of(path);
  };
  std::vector<std::string> set_paths, removed_files;  // in path order
  auto set = [&](const auto& entry) {
    set_paths.push_back(entry.first);
    keep(entry.first, entry.second.first);
  };
  // One pass over the base files and the records' files, both in path order.
  auto record = effect.files.begin();
  std::string_view path;
  git_oid id;
  while (base_files.next(path, id)) {
    check_cancel();
    for (; record != effect.files.end() && record->first < path; ++record) set(*record);
    if (record != effect.files.end() && record->first == path) {
      set(*record);
      ++record;
    } else if (effect.takes_from_base(path)) {
      removed_files.emplace_back(path);
    } else {
      keep(path, id);
    }
  }
  for (; record != effect.files.end(); ++record) set(*record);
  out.dirs = folders.finish();
  const auto read_dirs = base_files.dirs();
  if (!read_dirs) return std::nullopt;  // a damaged map: the tree itself is read instead
  const std::set<std::string>& base_dirs = *read_dirs;
  auto is_dir = [&](const std::string& path) { return std::binary_search(out.dirs.begin(), out.dirs.end(), path); };

  std::vector<git_tree_update> updates;
  auto remove = [&](const std::string& path) {
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_REMOVE;
    update.path = path.c_str();
    updates.push_back(update);
  };
  // A folder that is gone as a whole goes in one removal; its files need none of their own.
  for (auto& folder : base_dirs) {
    if (is_dir(folder)) continue;
    if (effect.files.count(folder)) return std::nullopt;  // a folder became a file
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos || is_dir(folder.substr(0, slash))) remove(folder);
  }
  auto under_removed_folder = [&](const std::string& path) {
    for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1))
      if (!is_dir(path.substr(0, pos))) return true;
    return false;
  };
  for (auto& gone : removed_files) {
    if (is_dir(gone)) return std::nullopt;  // a file became a folder
    if (!under_removed_folder(gone)) remove(gone);
  }
  for (auto& path : set_paths) {
    if (base_dirs.count(path)) return std::nullopt;  // a folder became a file
    const auto& [version, mode] = effect.files.find(path)->second;
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    update.id = version;
    update.filemode = static_cast<git_filemode_t>(mode);
    update.path = path.c_str();
    updates.push_back(update);
  }
  // A file where the base holds a kept-out entry on its way (a folder where a link was) is a
  // folder that became a file to the tree: the full rebuild takes it.
  if (git_tree_create_updated(&out.id, repo.git(), base, updates.size(), updates.data()) < 0) return std::nullopt;
  return out;
}

}  // namespace zarn
