#include "store.hpp"
#include "test_seams.hpp"

#include "cancel.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace zarn {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx sha1_start() {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  return ctx;
}

git_oid sha1_end(EVP_MD_CTX* ctx) {
  git_oid id;
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, id.id, &length);
  return id;
}

std::string blob_header(size_t size) { return "blob " + std::to_string(size) + std::string(1, '\0'); }

// Deflates the parts in a row as one zlib stream.
std::string deflate_parts(std::initializer_list<std::string_view> parts, int level) {
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) throw Fail("cannot store a version: zlib failed");
  size_t total = 0;
  for (auto p : parts) total += p.size();
  std::string out(deflateBound(&z, static_cast<uLong>(total)) + 64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  size_t left = parts.size();
  for (auto p : parts) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    z.avail_in = static_cast<uInt>(p.size());
    rc = deflate(&z, --left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw Fail("cannot store a version: zlib failed");
  return out;
}

int level_for(bool compresses) { return compresses ? Z_BEST_SPEED : Z_NO_COMPRESSION; }

void put_be32(std::string& into, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  into.append(b, 4);
}

}  // namespace

git_oid blob_id(std::string_view data) {
  MdCtx ctx = sha1_start();
  std::string header = blob_header(data.size());
  EVP_DigestUpdate(ctx.get(), header.data(), header.size());
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  return sha1_end(ctx.get());
}

std::string deflate_blob(std::string_view data, int level) { return deflate_parts({blob_header(data.size()), data}, level); }

bool hash_working_blob(const std::string& rel, git_oid& id, struct stat& after) {
  int fd = ::open(rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Most files fit in one buffer, hashed once read whole: no size is asked before the read.
  thread_local std::string buf(64u << 10, '\0');
  auto fill = [&](size_t& got) {
    got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  size_t got = 0;
  bool read = fill(got);
  if (read) seams::mid_read(rel);
  if (read && got < buf.size()) {
    id = blob_id(std::string_view(buf.data(), got));
  } else if (read) {
    // A larger one streams; its header needs its size first. One that reads longer or shorter
    // than that changed, and `after` shows it.
    struct stat at_open;
    read = ::fstat(fd, &at_open) == 0;
    MdCtx ctx = sha1_start();
    const std::string header = blob_header(static_cast<size_t>(at_open.st_size));
    EVP_DigestUpdate(ctx.get(), header.data(), header.size());
    while (read && got > 0) {
      EVP_DigestUpdate(ctx.get(), buf.data(), got);
      read = fill(got);
    }
    id = sha1_end(ctx.get());
  }
  int e = errno;
  read = read && ::fstat(fd, &after) == 0;
  if (!read) e = errno;
  ::close(fd);
  errno = e;
  return read;
}

bool compresses_poorly(const char* data, size_t n) {
  uLongf out_len = compressBound(static_cast<uLong>(n));
  std::vector<Bytef> out(out_len);
  if (compress2(out.data(), &out_len, reinterpret_cast<const Bytef*>(data), static_cast<uLong>(n), Z_BEST_SPEED) != Z_OK)
    return false;
  return out_len > n - n / 32;
}

namespace {

std::string loose_tmp() { return std::string(kTmp) + "/obj-" + std::to_string(::getpid()); }

std::string loose_dir(const std::string& hex) { return std::string(".zarn/git/objects/") + hex.substr(0, 2); }

bool loose_exists(const git_oid& id) {
  const std::string hex = oid_hex(id);
  struct stat st;
  return ::stat((loose_dir(hex) + "/" + hex.substr(2)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves a whole loose object from its temp file to its name.
void place_loose(const git_oid& id, const std::string& tmp) {
  const std::string hex = oid_hex(id);
  const std::string dir = loose_dir(hex);
  mkdirs(dir);
  ::chmod(tmp.c_str(), 0444);
  if (::rename(tmp.c_str(), (dir + "/" + hex.substr(2)).c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Fail("cannot store " + hex + ": " + std::strerror(e));
  }
}

// A loose object streamed from a working file: hashed, deflated and written chunk by chunk.
class LooseStream {
 public:
  explicit LooseStream(const std::string& tmp) : tmp_(tmp), hash_(sha1_start()), out_(kChunk, '\0') {
    if (deflateInit(&z_, Z_BEST_SPEED) != Z_OK) throw Fail("cannot store a version: zlib failed");
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Fail("cannot write " + tmp_ + ": " + std::strerror(errno));
  }
  ~LooseStream() {
    deflateEnd(&z_);
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(tmp_.c_str());
  }
  LooseStream(const LooseStream&) = delete;
  LooseStream& operator=(const LooseStream&) = delete;

  // Each stretch is judged by a sample of its own: a file may hold compressed and plain parts.
  void add(std::string_view bytes, bool judge) {
    EVP_DigestUpdate(hash_.get(), bytes.data(), bytes.size());
    if (judge) {
      const int level = bytes.size() >= kCompressSample && compresses_poorly(bytes.data(), kCompressSample)
                            ? Z_NO_COMPRESSION : Z_BEST_SPEED;
      if (level != level_) {
        // deflateParams ends the block in progress: its input is taken first, and it gets room.
        deflate_into(Z_BLOCK, {});
        flush_out();
        z_.next_out = reinterpret_cast<Bytef*>(out_.data());
        z_.avail_out = static_cast<uInt>(out_.size());
        const int rc = deflateParams(&z_, level, Z_DEFAULT_STRATEGY);
        used_ = out_.size() - z_.avail_out;
        if (rc != Z_OK) throw Fail("cannot store a version: zlib failed");
        level_ = level;
      }
    }
    deflate_into(Z_NO_FLUSH, bytes);
  }

  git_oid finish() {
    deflate_into(Z_FINISH, {});
    flush_out();
    if (::close(fd_) != 0) {
      fd_ = -1;
      throw Fail("cannot write " + tmp_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    return sha1_end(hash_.get());
  }
  void keep() { done_ = true; }  // placed: the temp name is gone

  static constexpr size_t kChunk = 1u << 20;

 private:
  void deflate_into(int flush, std::string_view in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
      z_.avail_out = static_cast<uInt>(out_.size() - used_);
      const int rc = deflate(&z_, flush);
      used_ = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_ERROR) throw Fail("cannot store a version: zlib failed");
      if (rc == Z_STREAM_END) return;
      if (z_.avail_out != 0 && z_.avail_in == 0 && flush != Z_FINISH) return;
      flush_out();
    }
  }
  void flush_out() {
    int fd = fd_;
    fd_ = -1;  // write_all closes it when it fails
    write_all(fd, std::string_view(out_.data(), used_), tmp_);
    fd_ = fd;
    used_ = 0;
  }

  std::string tmp_;
  MdCtx hash_;
  z_stream z_{};
  int fd_ = -1;
  std::string out_;
  size_t used_ = 0;
  int level_ = Z_BEST_SPEED;
  bool done_ = false;
};

}  // namespace

void write_loose(const git_oid& id, std::string_view deflated) {
  const std::string tmp = loose_tmp();
  try {
    write_file_plain(tmp, deflated);
  } catch (const Fail&) {
    ::unlink(tmp.c_str());  // a full disk leaves no part of it behind
    throw;
  }
  place_loose(id, tmp);
}

// One pack being written: entries stream through a buffer into a temp file; its index is built
// from the ids, checksums and offsets kept per entry.
class PackFile {
 public:
  explicit PackFile(int seq) : tmp_(std::string(kTmp) + "/pack-" + std::to_string(::getpid()) + "-" + std::to_string(seq)) {
    fd_ = ::open((tmp_ + ".pack").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd_ < 0) throw Fail("cannot write " + tmp_ + ".pack: " + std::strerror(errno));
    buf_.append("PACK", 4);
    put_be32(buf_, 2);
    put_be32(buf_, 0);  // the count, set when the pack is placed
  }
  ~PackFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) {
      ::unlink((tmp_ + ".pack").c_str());
      ::unlink((tmp_ + ".idx").c_str());
    }
  }
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  void add(const git_oid& id, size_t size, std::string_view deflated) {
    // Entry head: type and size, seven bits at a time after the first four.
    char head[16];
    size_t n = 0;
    unsigned char c = static_cast<unsigned char>((GIT_OBJECT_BLOB << 4) | (size & 0x0f));
    for (size >>= 4; size > 0; size >>= 7) {
      head[n++] = static_cast<char>(c | 0x80);
      c = static_cast<unsigned char>(size & 0x7f);
    }
    head[n++] = static_cast<char>(c);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head), static_cast<uInt>(n));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(deflated.data()), static_cast<uInt>(deflated.size()));
    entries_.push_back({id, static_cast<uint32_t>(crc), bytes_ + buf_.size()});
    buf_.append(head, n);
    buf_.append(deflated);
    if (buf_.size() >= (1u << 20)) flush();
  }
  uint64_t bytes() const { return bytes_ + buf_.size(); }

  // Completes the pack and its index, then moves both into place: the pack first and the index
  // last, so a reader (which finds packs by their index) meets only whole ones.
  void place() {
    flush();
    std::string count;
    put_be32(count, static_cast<uint32_t>(entries_.size()));
    if (::pwrite(fd_, count.data(), 4, 8) != 4) fail_write(".pack");
    const git_oid sum = pack_checksum();
    std::string trailer(reinterpret_cast<const char*>(sum.id), GIT_OID_RAWSZ);
    write_all(fd_, trailer, tmp_ + ".pack");
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) fail_write(".pack");
    write_file_plain(tmp_ + ".idx", index(sum));
    ::chmod((tmp_ + ".idx").c_str(), 0444);
    const std::string final_name = std::string(kPackDir) + "/pack-" + oid_hex(sum);
    mkdirs(kPackDir);
    if (::rename((tmp_ + ".pack").c_str(), (final_name + ".pack").c_str()) != 0) fail_write(".pack");
    crash_point("stage:pack-placed");
    if (::rename((tmp_ + ".idx").c_str(), (final_name + ".idx").c_str()) != 0) fail_write(".idx");
    placed_ = true;
  }

 private:
  struct Entry {
    git_oid id;
    uint32_t crc;
    uint64_t offset;
  };

  [[noreturn]] void fail_write(const char* ext) {
    throw Fail("cannot write " + tmp_ + ext + ": " + std::strerror(errno));
  }
  void flush() {
    if (buf_.empty()) return;
    write_all(fd_, buf_, tmp_ + ".pack");
    bytes_ += buf_.size();
    buf_.clear();
  }
  git_oid pack_checksum() {
    MdCtx ctx = sha1_start();
    std::vector<char> chunk(1u << 20);
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_write(".pack");
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n));
      at += n;
    }
    return sha1_end(ctx.get());
  }
  // The version 2 index: fan-out table, sorted ids, entry checksums, offsets, both checksums.
  std::string index(const git_oid& pack_sum) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
    std::string table("\377tOc", 4);
    put_be32(table, 2);
    size_t at = 0;
    for (int byte = 0; byte < 256; ++byte) {
      while (at < entries_.size() && entries_[at].id.id[0] == byte) ++at;
      put_be32(table, static_cast<uint32_t>(at));
    }
    for (auto& e : entries_) table.append(reinterpret_cast<const char*>(e.id.id), GIT_OID_RAWSZ);
    for (auto& e : entries_) put_be32(table, e.crc);
    for (auto& e : entries_) put_be32(table, static_cast<uint32_t>(e.offset));  // packs stay below 2 GiB
    table.append(reinterpret_cast<const char*>(pack_sum.id), GIT_OID_RAWSZ);
    MdCtx ctx = sha1_start();
    EVP_DigestUpdate(ctx.get(), table.data(), table.size());
    const git_oid own = sha1_end(ctx.get());
    table.append(reinterpret_cast<const char*>(own.id), GIT_OID_RAWSZ);
    return table;
  }

  std::string tmp_;  // without extension
  int fd_ = -1;
  std::string buf_;
  uint64_t bytes_ = 0;  // written to the file
  std::vector<Entry> entries_;
  bool placed_ = false;
};

namespace {

using IndexerPtr = GitPtr<git_indexer, git_indexer_free>;

void check_pack(const std::string& dir, const std::string& name) {
  const std::string what = "the pack " + name;
  const std::string pack_path = std::string(kPackDir) + "/" + name + ".pack";
  int fd = ::open(pack_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Damaged(what + " cannot be read: " + std::strerror(errno));
  IndexerPtr indexer;
  git_indexer_progress progress{};
  int rc = git_indexer_new(&indexer, dir.c_str(), 0, nullptr, nullptr);
  std::vector<char> chunk(1u << 20);
  while (rc == 0) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rc = git_indexer_append(indexer.get(), chunk.data(), static_cast<size_t>(n), &progress);
  }
  ::close(fd);
  if (rc == 0) rc = git_indexer_commit(indexer.get(), &progress);
  if (rc < 0) throw Damaged(what + " is damaged: " + git_last_error());
  const std::string rebuilt = dir + "/pack-" + git_indexer_name(indexer.get()) + ".idx";
  if (read_file(rebuilt) != read_file(std::string(kPackDir) + "/" + name + ".idx"))
    throw Damaged(what + " is damaged: its index does not match the pack");
}

}  // namespace

void check_packs() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(kPackDir)) {
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n.starts_with("pack-") && n.ends_with(".idx")) names.emplace_back(n.substr(0, n.size() - 4));
    }
    ::closedir(d);
  }
  if (names.empty()) return;
  // Outside `.zarn/tmp`, which a mutating run may clear while this reading run works.
  std::string dir = (std::filesystem::temp_directory_path() / "zarn-verify-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw Fail("cannot check packs: " + std::string(std::strerror(errno)));
  try {
    for (auto& n : names) check_pack(dir, n);
  } catch (...) {
    remove_tree(dir);
    throw;
  }
  remove_tree(dir);
}

size_t VersionStore::OidHash::operator()(const git_oid& id) const {
  size_t h;
  std::memcpy(&h, id.id, sizeof h);  // a SHA-1 is spread well enough already
  return h;
}

VersionStore::VersionStore(Repo& repo) : r_(repo) {}

VersionStore::~VersionStore() = default;

bool VersionStore::has(const git_oid& id) {
  if (written_.count(id)) return true;
  seams::count("version-lookups");
  // Most versions a large save point looks up are new: only those a pack may hold cost a search
  // of every pack's index. Packs placed later by another run are not seen, which at worst stores
  // a version twice; this run's own are in `written_`.
  if (!packed_) packed_ = PackFilter::read(kPackDir);
  if (!packed_->may_hold(id)) return loose_exists(id);
  seams::count("pack-searches");
  return git_odb_exists_ext(r_.odb(), &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1;
}

void VersionStore::put_small(const git_oid& id, std::string_view data, bool compresses) {
  if (!written_.insert(id).second) return;
  ++small_count_;
  if (!pack_) {
    pending_.push_back({id, std::string(data), compresses});
    pending_bytes_ += data.size();
    if (small_count_ < kPackMinCount) {
      // Held back in bounded memory: a run of a few large-ish versions writes them loose.
      if (pending_bytes_ >= kPendingBytesMax) flush_pending_loose();
      return;
    }
    pack_ = std::make_unique<PackFile>(packs_++);
    for (auto& p : pending_) pack_->add(p.id, p.data.size(), deflate_parts({p.data}, level_for(p.compresses)));
    pending_.clear();
    pending_bytes_ = 0;
  } else {
    pack_->add(id, data.size(), deflate_parts({data}, level_for(compresses)));
  }
  if (pack_->bytes() >= kPackBytesMax) {
    pack_->place();
    pack_.reset();
    placed_ = true;
    small_count_ = kPackMinCount;  // the next version opens the next pack at once
  }
}

std::optional<git_oid> VersionStore::put_file(const std::string& rel,
                                              const std::function<bool(const struct stat&)>& held_still) {
  const std::string fail = "cannot store " + quote_path(rel) + ": ";
  int fd = ::open(rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Fail(fail + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw Fail(fail + std::strerror(e));
  }
  // A version's header holds its size: a file that reads longer or shorter changed.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string tmp = loose_tmp();
  LooseStream loose(tmp);
  loose.add(blob_header(size), false);
  std::string buf(LooseStream::kChunk, '\0');
  uint64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw Fail(fail + std::strerror(e));
    }
    if (n == 0) break;
    if (got == 0) seams::mid_read(rel);
    got += static_cast<uint64_t>(n);
    if (got > size) break;
    loose.add(std::string_view(buf.data(), static_cast<size_t>(n)), true);
    pause_point("store:chunk");
    if (stop_requested()) {
      ::close(fd);
      throw Cancelled();  // the temp object goes with `loose`
    }
  }
  struct stat after;
  const bool stated = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (got != size || !stated || !held_still(after)) return std::nullopt;  // the temp object goes with `loose`
  const git_oid id = loose.finish();
  if (!has(id)) {
    place_loose(id, tmp);
    loose.keep();
    written_.insert(id);
  }
  return id;
}

void VersionStore::flush_pending_loose() {
  for (auto& p : pending_) write_loose(p.id, deflate_blob(p.data, level_for(p.compresses)));
  pending_.clear();
  pending_bytes_ = 0;
}

void VersionStore::finish() {
  if (pack_) {
    pack_->place();
    pack_.reset();
    placed_ = true;
  }
  flush_pending_loose();
  if (placed_) gitcheck(git_odb_refresh(r_.odb()), "cannot read the new pack");
  placed_ = false;
}

}  // namespace zarn
