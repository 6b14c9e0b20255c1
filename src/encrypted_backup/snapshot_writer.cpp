#include "encrypted_backup/snapshot_writer.hpp"

#include "encrypted_backup/chunk_pipeline.hpp"
#include "encrypted_backup/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int error = errno) { return std::strerror(error); }

// A name whose "\" became "/" must still be plain names only.
bool converted_name_is_plain(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto component = name.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::uint64_t> now_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ns);
}

}  // namespace

ErrorOr<void> walk_backup_tree(const fs::path& root, const fs::path& dir, const std::string& prefix,
                               const fs::path& disk_prefix, std::vector<WalkedFile>& files) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return fail(fmt::format("failed to read {}: {}", dir.string(), system_error_text()));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  const bool at_root = dir == root;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return fail(system_error_text());
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (at_root && name == ".git") continue;
    auto full = dir / name;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(system_error_text());
      type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_LNK)
      return fail(fmt::format("unsupportedBackupEntry::symbolic links are not supported: {}", full.string()));
    if (!is_valid_utf8(name)) return fail("invalidBackupPath::backup path is not valid Unicode");
    std::string converted = name;
    if (converted.find('\\') != std::string::npos) {
      std::replace(converted.begin(), converted.end(), '\\', '/');
      if (!converted_name_is_plain(converted))
        return fail(fmt::format("unsupportedBackupEntry::name cannot be restored after replacing \\ with /: {}",
                                full.string()));
    }
    std::string path = prefix.empty() ? converted : prefix + "/" + converted;
    auto disk = disk_prefix.empty() ? fs::path(name) : disk_prefix / name;
    if (type == DT_DIR) {
      TRY(walk_backup_tree(root, full, path, disk, files));
    } else if (type == DT_REG) {
      files.push_back({std::move(path), std::move(disk)});
    } else {
      return fail(fmt::format("unsupportedBackupEntry::special files are not supported: {}", full.string()));
    }
  }
  return {};
}

ErrorOr<std::vector<WalkedFile>> list_backup_files(const fs::path& root) {
  std::vector<WalkedFile> files;
  TRY(walk_backup_tree(root, root, "", {}, files));
  std::map<std::string_view, const WalkedFile*> by_path;
  auto collision = [&](const WalkedFile& a, const WalkedFile& b) {
    return fail(fmt::format("unsupportedBackupEntry::name collides after replacing \\ with /: {} and {}",
                            (root / a.disk_path).string(), (root / b.disk_path).string()));
  };
  for (const auto& file : files) {
    auto [at, inserted] = by_path.emplace(file.path, &file);
    if (!inserted) return collision(*at->second, file);
  }
  // A file whose path is the folder of another file.
  for (const auto& file : files) {
    for (auto slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      auto found = by_path.find(std::string_view(file.path).substr(0, slash));
      if (found != by_path.end()) return collision(*found->second, file);
    }
  }
  return files;
}

std::optional<Stamp> stable_file_stamp(const struct stat& status) {
  if (status.st_mtim.tv_sec < 0) return std::nullopt;
  std::uint64_t m = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
  auto now = now_ns();
  if (!now) return std::nullopt;
  std::uint64_t age = *now > m ? *now - m : 0;
  if (age <= stamp_stability_ns) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(status.st_size), m};
}

std::vector<std::vector<SmallFile>> group_small_files(std::vector<SmallFile> entries, std::uint32_t depth) {
  std::vector<std::vector<SmallFile>> groups;
  if (entries.empty()) return groups;
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  if (entries.size() == 1 || depth >= 32 || total <= pack_limit) {
    groups.push_back(std::move(entries));
    return groups;
  }
  std::vector<SmallFile> clear, set;
  for (auto& entry : entries) ((entry.key >> (31 - depth)) & 1u ? set : clear).push_back(std::move(entry));
  for (auto* half : {&clear, &set})
    for (auto& group : group_small_files(std::move(*half), depth + 1)) groups.push_back(std::move(group));
  return groups;
}

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until `out` holds `limit` bytes or the file ends; the count read.
ErrorOr<std::size_t> read_into(int fd, std::uint8_t* out, std::size_t limit) {
  std::size_t total = 0;
  while (total < limit) {
    auto got = ::read(fd, out + total, limit - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text());
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

struct ReadFailure {
  bool at_open;
  std::string reason;
};

// The whole file appended to `out`, reading on past the expected size so
// that growth shows.
std::expected<void, ReadFailure> read_whole(const fs::path& full, std::uint64_t expected, Bytes& out) {
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{true, system_error_text()});
  FileDescriptor closer(fd);
  std::size_t start = out.size();
  out.resize(start + expected + 1);
  for (;;) {
    auto got = read_into(fd, out.data() + start, out.size() - start);
    if (!got) {
      out.resize(start);
      return std::unexpected(ReadFailure{false, got.error()});
    }
    if (start + *got < out.size()) {
      out.resize(start + *got);
      return {};
    }
    start += *got;
    out.resize(out.size() + 65536);
  }
}

class SnapshotRun {
 public:
  SnapshotRun(const fs::path& root, ChunkSink& sink, const std::string& backup_id, const BackupKey& key,
              const ChunkIdSet* referenced, PreviousSnapshotIndex* previous, const StampMap* stamps,
              const SnapshotProgress& progress)
      : root_(root),
        sink_(sink),
        backup_id_(backup_id),
        key_(key),
        referenced_(referenced),
        previous_(previous && previous->index ? previous : nullptr),
        stamps_(stamps),
        progress_(progress),
        pipeline_(key, sink.takes_presealed()) {}

  ErrorOr<WrittenSnapshot> run() {
    auto walked = TRY(list_backup_files(root_));
    struct Ordered {
      std::uint32_t key;
      WalkedFile file;
    };
    std::vector<Ordered> order;
    order.reserve(walked.size());
    for (auto& file : walked) order.push_back({path_shard_key(file.path), std::move(file)});
    walked.clear();
    std::sort(order.begin(), order.end(), [](const Ordered& a, const Ordered& b) {
      return a.key != b.key ? a.key < b.key : a.file.path < b.file.path;
    });
    total_ = order.size();
    report();

    std::vector<SmallFile> small;
    for (auto& [key, file] : order) {
      TRY(check_backup_path(file.path));
      auto full = root_ / file.disk_path;
      struct stat status {};
      if (::stat(full.c_str(), &status) != 0)
        return fail(fmt::format("failed to inspect {}: {}", full.string(), system_error_text()));
      auto size = static_cast<std::uint64_t>(status.st_size);
      auto stamp = stable_file_stamp(status);
      if (size >= 1 && size <= small_file_limit) {
        small.push_back({stamp, std::move(file.path), std::move(file.disk_path), size, key, false});
        continue;
      }
      if (TRY(try_reuse_large(file.path, size, stamp))) continue;
      TRY(read_large(file.path, full, size, stamp));
    }
    order.clear();
    std::vector<SmallFile> to_pack = previous_ ? TRY(reuse_small(std::move(small))) : std::move(small);
    TRY(pack(std::move(to_pack)));
    TRY(pipeline_.drain());

    ChunkStoreContext context{backup_id_, &key_, &sink_, previous_ ? previous_->chunk_present : ChunkPresent{},
                              referenced_, &counters_};
    auto content = TRY(manifest_builder_finish(std::move(builder_), context));
    return WrittenSnapshot{std::move(content), std::move(new_stamps_), counters_.stored, counters_.reused};
  }

 private:
  void report() {
    if (progress_) progress_(done_, total_);
  }

  void finish_file() {
    ++done_;
    report();
  }

  bool stamp_matches(const std::string& path, const std::optional<Stamp>& stamp) const {
    if (!stamps_ || !stamp) return false;
    auto found = stamps_->find(path);
    return found != stamps_->end() && found->second == *stamp;
  }

  bool present(const std::string& id) const { return previous_->chunk_present && previous_->chunk_present(id); }

  ErrorOr<bool> try_reuse_large(const std::string& path, std::uint64_t size, const std::optional<Stamp>& stamp) {
    if (!previous_ || !stamp_matches(path, stamp)) return false;
    auto record = TRY(find_previous_record(*previous_->index, path));
    if (!record || record->packed || record->length != size) return false;
    auto ids = TRY(expand_chunk_lists(*previous_->index, *record));
    for (const auto& id : ids)
      if (!present(id)) return false;
    FileRecord reused = std::move(*record);
    reused.chunks = std::move(ids);
    reused.chunk_lists.clear();
    TRY(pipeline_.submit_action([this, path, stamp, reused = std::move(reused)]() mutable -> ErrorOr<void> {
      counters_.reused += reused.chunks.size();
      new_stamps_.insert_or_assign(path, *stamp);
      TRY(manifest_builder_add_file(builder_, std::move(reused)));
      finish_file();
      return {};
    }));
    return true;
  }

  ErrorOr<void> read_large(const std::string& path, const fs::path& full, std::uint64_t size,
                           const std::optional<Stamp>& stamp) {
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("failed to open {}: {}", full.string(), system_error_text()));
    FileDescriptor closer(fd);
    auto record = std::make_shared<FileRecord>();
    record->path = path;
    std::uint64_t total = 0;
    for (;;) {
      auto buffer = std::make_shared<Bytes>(file_chunk_size);
      auto got = read_into(fd, buffer->data(), buffer->size());
      if (!got) return fail(fmt::format("failed to read {}: {}", full.string(), got.error()));
      if (*got == 0) break;
      buffer->resize(*got);
      total += *got;
      TRY(pipeline_.submit(buffer, {}, [this, record](std::shared_ptr<Bytes> data, HashedChunk& hashed) -> ErrorOr<void> {
        TRY(store_chunk_with_id(sink_, hashed.id, *data, referenced_, counters_, std::move(hashed.sealed)));
        record->chunks.push_back(std::move(hashed.id));
        return {};
      }));
      if (*got < file_chunk_size) break;
    }
    struct stat after {};
    if (::stat(full.c_str(), &after) != 0 || total != size || static_cast<std::uint64_t>(after.st_size) != size)
      return fail(fmt::format("backupSourceChanged::file changed during backup: {}", full.string()));
    record->length = total;
    return pipeline_.submit_action([this, record, stamp]() -> ErrorOr<void> {
      if (stamp) new_stamps_.insert_or_assign(record->path, *stamp);
      TRY(manifest_builder_add_file(builder_, std::move(*record)));
      finish_file();
      return {};
    });
  }

  ErrorOr<std::vector<SmallFile>> reuse_small(std::vector<SmallFile> small) {
    std::map<std::string, std::uint64_t> reused_bytes;
    for (auto& entry : small) {
      auto record = TRY(find_previous_record(*previous_->index, entry.path));
      if (!record || !record->packed || record->chunks.size() != 1 || !record->hash || record->length != entry.size ||
          !present(record->chunks.front()))
        continue;
      bool unchanged = stamp_matches(entry.path, entry.stamp);
      if (!unchanged) {
        Bytes bytes;
        auto full = root_ / entry.disk_path;
        auto read = read_whole(full, entry.size, bytes);
        if (!read) return fail(fmt::format("failed to read {}: {}", full.string(), read.error().reason));
        unchanged = bytes.size() == record->length && chunk_id(key_, bytes) == *record->hash;
      }
      if (!unchanged) continue;
      entry.marked = true;
      reused_bytes[record->chunks.front()] += record->length;
    }
    std::set<std::string> repack;
    for (const auto& [pack, bytes] : reused_bytes) {
      auto extent = previous_->index->pack_extent(pack).value_or(0);
      if (static_cast<unsigned __int128>(bytes) * 100 < static_cast<unsigned __int128>(extent) * 50) repack.insert(pack);
    }
    std::vector<SmallFile> to_pack;
    std::set<std::string> kept;
    for (auto& entry : small) {
      if (!entry.marked) {
        to_pack.push_back(std::move(entry));
        continue;
      }
      auto record = TRY(find_previous_record(*previous_->index, entry.path));
      if (!record || !record->packed || record->chunks.size() != 1 || !record->hash)
        return fail("invalidBackupManifest::the previous manifest changed while it was being read");
      const auto& pack = record->chunks.front();
      if (repack.contains(pack)) {
        to_pack.push_back(std::move(entry));
        continue;
      }
      if (entry.stamp) new_stamps_.insert_or_assign(entry.path, *entry.stamp);
      kept.insert(pack);
      FileRecord keep{entry.path, record->length, {pack}, {}, true, record->offset, record->hash};
      TRY(pipeline_.submit_action([this, keep = std::move(keep)]() mutable -> ErrorOr<void> {
        TRY(manifest_builder_add_file(builder_, std::move(keep)));
        finish_file();
        return {};
      }));
    }
    auto kept_count = kept.size();
    TRY(pipeline_.submit_action([this, kept_count]() -> ErrorOr<void> {
      counters_.reused += kept_count;
      return {};
    }));
    return to_pack;
  }

  struct PendingPack {
    std::shared_ptr<Bytes> buffer = std::make_shared<Bytes>();
    std::vector<FileRecord> records;
  };

  ErrorOr<void> flush_pack(PendingPack& pack) {
    if (pack.buffer->empty()) return {};
    std::vector<std::pair<std::size_t, std::size_t>> members;
    for (const auto& record : pack.records) members.emplace_back(record.offset, record.length);
    auto records = std::make_shared<std::vector<FileRecord>>(std::move(pack.records));
    TRY(pipeline_.submit(pack.buffer, std::move(members),
                         [this, records](std::shared_ptr<Bytes> data, HashedChunk& hashed) -> ErrorOr<void> {
                           TRY(store_chunk_with_id(sink_, hashed.id, *data, referenced_, counters_,
                                                   std::move(hashed.sealed)));
                           for (std::size_t i = 0; i < records->size(); ++i) {
                             auto& record = (*records)[i];
                             record.chunks = {hashed.id};
                             record.hash = std::move(hashed.member_ids[i]);
                             TRY(manifest_builder_add_file(builder_, std::move(record)));
                           }
                           return {};
                         }));
    pack = PendingPack{};
    pack.buffer->reserve(pack_limit);
    return {};
  }

  ErrorOr<void> pack(std::vector<SmallFile> to_pack) {
    std::sort(to_pack.begin(), to_pack.end(), [](const SmallFile& a, const SmallFile& b) { return a.path < b.path; });
    TRY(pipeline_.submit_action([this]() -> ErrorOr<void> {
      report();
      return {};
    }));
    for (auto& group : group_small_files(std::move(to_pack), 0)) {
      PendingPack pack;
      pack.buffer->reserve(pack_limit);
      for (auto& entry : group) {
        auto full = root_ / entry.disk_path;
        if (!pack.buffer->empty() && pack.buffer->size() + entry.size > pack_limit) TRY(flush_pack(pack));
        auto offset = pack.buffer->size();
        auto read = read_whole(full, entry.size, *pack.buffer);
        if (!read)
          return fail(fmt::format("failed to {} {}: {}", read.error().at_open ? "open" : "read", full.string(),
                                  read.error().reason));
        auto length = pack.buffer->size() - offset;
        struct stat after {};
        if (::stat(full.c_str(), &after) != 0 || length != entry.size ||
            static_cast<std::uint64_t>(after.st_size) != entry.size)
          return fail(fmt::format("backupSourceChanged::file changed during backup: {}", full.string()));
        if (entry.stamp) new_stamps_.insert_or_assign(entry.path, *entry.stamp);
        pack.records.push_back(FileRecord{std::move(entry.path), length, {}, {}, true, offset, std::nullopt});
        ++done_;
        report();
      }
      TRY(flush_pack(pack));
    }
    return {};
  }

  const fs::path& root_;
  ChunkSink& sink_;
  const std::string& backup_id_;
  const BackupKey& key_;
  const ChunkIdSet* referenced_;
  PreviousSnapshotIndex* previous_;
  const StampMap* stamps_;
  const SnapshotProgress& progress_;

  ManifestBuilder builder_;
  StampMap new_stamps_;
  ChunkCounters counters_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  // Last, so that it stops before the state its entries refer to goes.
  ChunkPipeline pipeline_;
};

}  // namespace

ErrorOr<WrittenSnapshot> write_encrypted_backup(const fs::path& root, ChunkSink& sink, const std::string& backup_id,
                                                const BackupKey& key, const ChunkIdSet* referenced,
                                                PreviousSnapshotIndex* previous, const StampMap* stamps,
                                                const SnapshotProgress& progress) {
  SnapshotRun run(root, sink, backup_id, key, referenced, previous, stamps, progress);
  return run.run();
}

}  // namespace corvane::encrypted_backup
