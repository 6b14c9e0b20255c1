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
  MdCtx context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
  return context;
}

git_oid sha1_end(EVP_MD_CTX* context) {
  git_oid id;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, id.id, &length);
  return id;
}

std::string blob_header(size_t size) { return "blob " + std::to_string(size) + std::string(1, '\0'); }

// Deflates the parts in a row as one zlib stream.
std::string deflate_parts(std::initializer_list<std::string_view> parts, int level) {
  z_stream stream{};
  if (deflateInit(&stream, level) != Z_OK) throw Fail("cannot store a version: zlib failed");
  size_t total = 0;
  for (auto part : parts) total += part.size();
  std::string out(deflateBound(&stream, static_cast<uLong>(total)) + 64, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  size_t left = parts.size();
  for (auto part : parts) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    stream.avail_in = static_cast<uInt>(part.size());
    rc = deflate(&stream, --left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw Fail("cannot store a version: zlib failed");
  return out;
}

int level_for(bool compresses) { return compresses ? Z_BEST_SPEED : Z_NO_COMPRESSION; }

void put_be32(std::string& into, uint32_t value) {
  const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
  into.append(bytes, 4);
}

}  // namespace

git_oid blob_id(std::string_view data) {
  MdCtx context = sha1_start();
  std::string header = blob_header(data.size());
  EVP_DigestUpdate(context.get(), header.data(), header.size());
  EVP_DigestUpdate(context.get(), data.data(), data.size());
  return sha1_end(context.get());
}

std::string deflate_blob(std::string_view data, int level) { return deflate_parts({blob_header(data.size()), data}, level); }

bool hash_working_blob(const std::string& rel, git_oid& id, struct stat& after) {
  int fd = ::open(rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Most files fit in one buffer, hashed once read whole: no size is asked before the read.
  thread_local std::string buffer(64u << 10, '\0');
  auto fill = [&](size_t& got) {
    got = 0;
    while (got < buffer.size()) {
      ssize_t count = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return false;
      if (count == 0) break;
      got += static_cast<size_t>(count);
    }
    return true;
  };
  size_t got = 0;
  bool read = fill(got);
  if (read) seams::mid_read(rel);
  if (read && got < buffer.size()) {
    id = blob_id(std::string_view(buffer.data(), got));
  } else if (read) {
    // A larger one streams; its header needs its size first. One that reads longer or shorter
    // than that changed, and `after` shows it.
    struct stat at_open;
    read = ::fstat(fd, &at_open) == 0;
    MdCtx context = sha1_start();
    const std::string header = blob_header(static_cast<size_t>(at_open.st_size));
    EVP_DigestUpdate(context.get(), header.data(), header.size());
    while (read && got > 0) {
      EVP_DigestUpdate(context.get(), buffer.data(), got);
      read = fill(got);
    }
    id = sha1_end(context.get());
  }
  int error_number = errno;
  read = read && ::fstat(fd, &after) == 0;
  if (!read) error_number = errno;
  ::close(fd);
  errno = error_number;
  return read;
}

bool compresses_poorly(const char* data, size_t size) {
  uLongf out_size = compressBound(static_cast<uLong>(size));
  std::vector<Bytef> out(out_size);
  if (compress2(out.data(), &out_size, reinterpret_cast<const Bytef*>(data), static_cast<uLong>(size), Z_BEST_SPEED) != Z_OK)
    return false;
  return out_size > size - size / 32;
}

namespace {

std::string loose_tmp() { return std::string(temporary_folder) + "/obj-" + std::to_string(::getpid()); }

std::string loose_dir(const std::string& hex) { return std::string(".zarn/git/objects/") + hex.substr(0, 2); }

bool loose_exists(const git_oid& id) {
  const std::string hex = oid_hex(id);
  struct stat info;
  return ::stat((loose_dir(hex) + "/" + hex.substr(2)).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Moves a whole loose object from its temp file to its name.
void place_loose(const git_oid& id, const std::string& temporary) {
  const std::string hex = oid_hex(id);
  const std::string dir = loose_dir(hex);
  mkdirs(dir);
  ::chmod(temporary.c_str(), 0444);
  if (::rename(temporary.c_str(), (dir + "/" + hex.substr(2)).c_str()) != 0) {
    int error_number = errno;
    ::unlink(temporary.c_str());
    throw Fail("cannot store " + hex + ": " + std::strerror(error_number));
  }
}

// A loose object streamed from a working file: hashed, deflated and written chunk by chunk.
class LooseStream {
 public:
  explicit LooseStream(const std::string& temporary) : temporary_(temporary), hash_(sha1_start()), out_(chunk_bytes, '\0') {
    if (deflateInit(&z_, Z_BEST_SPEED) != Z_OK) throw Fail("cannot store a version: zlib failed");
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Fail("cannot write " + temporary_ + ": " + std::strerror(errno));
  }
  ~LooseStream() {
    deflateEnd(&z_);
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(temporary_.c_str());
  }
  LooseStream(const LooseStream&) = delete;
  LooseStream& operator=(const LooseStream&) = delete;

  // Each stretch is judged by a sample of its own: a file may hold compressed and plain parts.
  void add(std::string_view bytes, bool judge) {
    EVP_DigestUpdate(hash_.get(), bytes.data(), bytes.size());
    if (judge) {
      const int level = bytes.size() >= compress_sample && compresses_poorly(bytes.data(), compress_sample)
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
      throw Fail("cannot write " + temporary_ + ": " + std::strerror(errno));
    }
    fd_ = -1;
    return sha1_end(hash_.get());
  }
  void keep() { done_ = true; }  // placed: the temp name is gone

  static constexpr size_t chunk_bytes = 1u << 20;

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
    write_all(fd, std::string_view(out_.data(), used_), temporary_);
    fd_ = fd;
    used_ = 0;
  }

  std::string temporary_;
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
  const std::string temporary = loose_tmp();
  try {
    write_file_plain(temporary, deflated);
  } catch (const Fail&) {
    ::unlink(temporary.c_str());  // a full disk leaves no part of it behind
    throw;
  }
  place_loose(id, temporary);
}

// One pack being written: entries stream through a buffer into a temp file; its index is built
// from the ids, checksums and offsets kept per entry.
class PackFile {
 public:
  explicit PackFile(int sequence) : temporary_(std::string(temporary_folder) + "/pack-" + std::to_string(::getpid()) + "-" + std::to_string(sequence)) {
    fd_ = ::open((temporary_ + ".pack").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd_ < 0) throw Fail("cannot write " + temporary_ + ".pack: " + std::strerror(errno));
    buffer_.append("PACK", 4);
    put_be32(buffer_, 2);
    put_be32(buffer_, 0);  // the count, set when the pack is placed
  }
  ~PackFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) {
      ::unlink((temporary_ + ".pack").c_str());
      ::unlink((temporary_ + ".idx").c_str());
    }
  }
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  void add(const git_oid& id, size_t size, std::string_view deflated) {
    // Entry head: type and size, seven bits at a time after the first four.
    char head[16];
    size_t length = 0;
    unsigned char byte = static_cast<unsigned char>((GIT_OBJECT_BLOB << 4) | (size & 0x0f));
    for (size >>= 4; size > 0; size >>= 7) {
      head[length++] = static_cast<char>(byte | 0x80);
      byte = static_cast<unsigned char>(size & 0x7f);
    }
    head[length++] = static_cast<char>(byte);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head), static_cast<uInt>(length));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(deflated.data()), static_cast<uInt>(deflated.size()));
    entries_.push_back({id, static_cast<uint32_t>(crc), bytes_ + buffer_.size()});
    buffer_.append(head, length);
    buffer_.append(deflated);
    if (buffer_.size() >= (1u << 20)) flush();
  }
  uint64_t bytes() const { return bytes_ + buffer_.size(); }

  // Completes the pack and its index, then moves both into place: the pack first and the index
  // last, so a reader (which finds packs by their index) meets only whole ones.
  void place() {
    flush();
    std::string count;
    put_be32(count, static_cast<uint32_t>(entries_.size()));
    if (::pwrite(fd_, count.data(), 4, 8) != 4) fail_write(".pack");
    const git_oid sum = pack_checksum();
    std::string trailer(reinterpret_cast<const char*>(sum.id), GIT_OID_RAWSZ);
    write_all(fd_, trailer, temporary_ + ".pack");
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) fail_write(".pack");
    write_file_plain(temporary_ + ".idx", index(sum));
    ::chmod((temporary_ + ".idx").c_str(), 0444);
    const std::string final_name = std::string(pack_folder) + "/pack-" + oid_hex(sum);
    mkdirs(pack_folder);
    if (::rename((temporary_ + ".pack").c_str(), (final_name + ".pack").c_str()) != 0) fail_write(".pack");
    crash_point("stage:pack-placed");
    if (::rename((temporary_ + ".idx").c_str(), (final_name + ".idx").c_str()) != 0) fail_write(".idx");
    placed_ = true;
  }

 private:
  struct Entry {
    git_oid id;
    uint32_t crc;
    uint64_t offset;
  };

  [[noreturn]] void fail_write(const char* ext) {
    throw Fail("cannot write " + temporary_ + ext + ": " + std::strerror(errno));
  }
  void flush() {
    if (buffer_.empty()) return;
    write_all(fd_, buffer_, temporary_ + ".pack");
    bytes_ += buffer_.size();
    buffer_.clear();
  }
  git_oid pack_checksum() {
    MdCtx context = sha1_start();
    std::vector<char> chunk(1u << 20);
    for (off_t at = 0;;) {
      ssize_t count = ::pread(fd_, chunk.data(), chunk.size(), at);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) fail_write(".pack");
      if (count == 0) break;
      EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(count));
      at += count;
    }
    return sha1_end(context.get());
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
    for (auto& entry : entries_) table.append(reinterpret_cast<const char*>(entry.id.id), GIT_OID_RAWSZ);
    for (auto& entry : entries_) put_be32(table, entry.crc);
    for (auto& entry : entries_) put_be32(table, static_cast<uint32_t>(entry.offset));  // packs stay below 2 GiB
    table.append(reinterpret_cast<const char*>(pack_sum.id), GIT_OID_RAWSZ);
    MdCtx context = sha1_start();
    EVP_DigestUpdate(context.get(), table.data(), table.size());
    const git_oid own = sha1_end(context.get());
    table.append(reinterpret_cast<const char*>(own.id), GIT_OID_RAWSZ);
    return table;
  }

  std::string temporary_;  // without extension
  int fd_ = -1;
  std::string buffer_;
  uint64_t bytes_ = 0;  // written to the file
  std::vector<Entry> entries_;
  bool placed_ = false;
};

namespace {

using IndexerPtr = GitPtr<git_indexer, git_indexer_free>;

void check_pack(const std::string& dir, const std::string& name) {
  const std::string what = "the pack " + name;
  const std::string pack_path = std::string(pack_folder) + "/" + name + ".pack";
  int fd = ::open(pack_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Damaged(what + " cannot be read: " + std::strerror(errno));
  IndexerPtr indexer;
  git_indexer_progress progress{};
  int rc = git_indexer_new(&indexer, dir.c_str(), 0, nullptr, nullptr);
  std::vector<char> chunk(1u << 20);
  while (rc == 0) {
    ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    rc = git_indexer_append(indexer.get(), chunk.data(), static_cast<size_t>(count), &progress);
  }
  ::close(fd);
  if (rc == 0) rc = git_indexer_commit(indexer.get(), &progress);
  if (rc < 0) throw Damaged(what + " is damaged: " + git_last_error());
  const std::string rebuilt = dir + "/pack-" + git_indexer_name(indexer.get()) + ".idx";
  if (read_file(rebuilt) != read_file(std::string(pack_folder) + "/" + name + ".idx"))
    throw Damaged(what + " is damaged: its index does not match the pack");
}

}  // namespace

void check_packs() {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(pack_folder)) {
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name.starts_with("pack-") && name.ends_with(".idx")) names.emplace_back(name.substr(0, name.size() - 4));
    }
    ::closedir(listing);
  }
  if (names.empty()) return;
  // Outside `.zarn/tmp`, which a mutating run may clear while this reading run works.
  std::string dir = (std::filesystem::temp_directory_path() / "zarn-verify-XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw Fail("cannot check packs: " + std::string(std::strerror(errno)));
  try {
    for (auto& name : names) check_pack(dir, name);
  } catch (...) {
    remove_tree(dir);
    throw;
  }
  remove_tree(dir);
}

size_t VersionStore::OidHash::operator()(const git_oid& id) const {
  size_t hash;
  std::memcpy(&hash, id.id, sizeof hash);  // a SHA-1 is spread well enough already
  return hash;
}

VersionStore::VersionStore(Repo& repo) : r_(repo) {}

VersionStore::~VersionStore() = default;

bool VersionStore::has(const git_oid& id) {
  if (written_.count(id)) return true;
  seams::count("version-lookups");
  // Most versions a large save point looks up are new: only those a pack may hold cost a search
  // of every pack's index. Packs placed later by another run are not seen, which at worst stores
  // a version twice; this run's own are in `written_`.
  if (!packed_) packed_ = PackFilter::read(pack_folder);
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
    if (small_count_ < pack_min_count) {
      // Held back in bounded memory: a run of a few large-ish versions writes them loose.
      if (pending_bytes_ >= pending_bytes_max) flush_pending_loose();
      return;
    }
    pack_ = std::make_unique<PackFile>(packs_++);
    for (auto& version : pending_) pack_->add(version.id, version.data.size(), deflate_parts({version.data}, level_for(version.compresses)));
    pending_.clear();
    pending_bytes_ = 0;
  } else {
    pack_->add(id, data.size(), deflate_parts({data}, level_for(compresses)));
  }
  if (pack_->bytes() >= pack_bytes_max) {
    pack_->place();
    pack_.reset();
    placed_ = true;
    small_count_ = pack_min_count;  // the next version opens the next pack at once
  }
}

std::optional<git_oid> VersionStore::put_file(const std::string& rel,
                                              const std::function<bool(const struct stat&)>& held_still) {
  const std::string fail = "cannot store " + quote_path(rel) + ": ";
  int fd = ::open(rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Fail(fail + std::strerror(errno));
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    int error_number = errno;
    ::close(fd);
    throw Fail(fail + std::strerror(error_number));
  }
  // A version's header holds its size: a file that reads longer or shorter changed.
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const std::string temporary = loose_tmp();
  LooseStream loose(temporary);
  loose.add(blob_header(size), false);
  std::string buffer(LooseStream::chunk_bytes, '\0');
  uint64_t got = 0;
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int error_number = errno;
      ::close(fd);
      throw Fail(fail + std::strerror(error_number));
    }
    if (count == 0) break;
    if (got == 0) seams::mid_read(rel);
    got += static_cast<uint64_t>(count);
    if (got > size) break;
    loose.add(std::string_view(buffer.data(), static_cast<size_t>(count)), true);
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
    place_loose(id, temporary);
    loose.keep();
    written_.insert(id);
  }
  return id;
}

void VersionStore::flush_pending_loose() {
  for (auto& version : pending_) write_loose(version.id, deflate_blob(version.data, level_for(version.compresses)));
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
