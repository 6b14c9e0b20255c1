#include "encrypted_backup/snapshot_writer.hpp"

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "encrypted_backup/chunk_pipeline.hpp"
#include "encrypted_backup/found_files.hpp"
#include "encrypted_backup/source_reads.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <set>
#include <thread>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> now_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ns);
}

}  // namespace

namespace {

void append_walked(const FoundFiles& found, std::vector<WalkedFile>& files) {
  files.reserve(files.size() + found.size());
  for (std::size_t i = 0; i < found.size(); ++i)
    files.push_back({std::string(found.path(i)), fs::path(found.disk_name(i))});
}

}  // namespace

ErrorOr<std::vector<WalkedFile>> list_backup_files(const fs::path& root) {
  std::vector<WalkedFile> files;
  append_walked(TRY(list_found_files(root)), files);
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

namespace {

using GroupRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// The leaves of the grouping as ranges [begin, end) of positions whose keys
// ascend in the bits the grouping still looks at, so that every split by a
// bit is a cut of its range and no entry is moved.
template <typename KeyAt, typename SizeAt>
void group_ranges(std::size_t begin, std::size_t end, std::uint32_t depth, const KeyAt& key_at, const SizeAt& size_at,
                  GroupRanges& out) {
  if (begin == end) return;
  std::uint64_t total = 0;
  for (auto i = begin; i < end; ++i) total += size_at(i);
  if (end - begin == 1 || depth >= 32 || total <= pack_limit) {
    out.emplace_back(begin, end);
    return;
  }
  auto split = begin;
  while (split < end && ((key_at(split) >> (31 - depth)) & 1u) == 0) ++split;
  group_ranges(begin, split, depth + 1, key_at, size_at, out);
  group_ranges(split, end, depth + 1, key_at, size_at, out);
}

}  // namespace

std::vector<std::vector<SmallFile>> group_small_files(std::vector<SmallFile> entries, std::uint32_t depth) {
  // Ordered by the key bits below `depth`; each group then takes back the
  // order its entries were given in.
  const std::uint32_t mask = depth >= 32 ? 0 : 0xffffffffu >> depth;
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return (entries[a].key & mask) < (entries[b].key & mask); });
  GroupRanges ranges;
  group_ranges(
      0, order.size(), depth, [&](std::size_t i) { return entries[order[i]].key; },
      [&](std::size_t i) { return entries[order[i]].size; }, ranges);
  std::vector<std::vector<SmallFile>> groups;
  for (auto [begin, end] : ranges) {
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(begin), order.begin() + static_cast<std::ptrdiff_t>(end));
    auto& group = groups.emplace_back();
    for (auto i = begin; i < end; ++i) group.push_back(std::move(entries[order[i]]));
  }
  return groups;
}

namespace {

// Whether the open file is still the one the walk listed: its size (the pack
// or the chunks were planned by it) and, when it has a stamp, its time.
bool as_listed(const SourceState& before, std::uint64_t size, const std::optional<Stamp>& stamp) {
  return before.size == size && (!stamp || static_cast<std::int64_t>(stamp->mtime_ns) == before.mtime_ns);
}

// One packed file read into its place in the pack; false when it did not
// hold still, and then its place holds zeros: the file is read again alone.
ErrorOr<bool> read_member(const fs::path& full, const FileRecord& record, const std::optional<Stamp>& stamp,
                          Bytes& pack) {
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_without_code(fmt::format("failed to open {}: {}", full.string(), base::errno_text()));
  base::UniqueFd closer(fd);
  struct stat status {};
  auto before = TRY(state_before_read(fd, full, status));
  auto* place = pack.data() + record.offset;
  bool held = as_listed(before, record.length, stamp);
  if (held) {
    auto got = read_source_at(fd, place, record.length, 0);
    if (!got) return fail_without_code(fmt::format("failed to read {}: {}", full.string(), got.error()));
    held = *got == record.length && held_still(full, before);
  }
  if (!held) std::fill(place, place + record.length, std::uint8_t{0});
  return held;
}

// A pack of very many small files is paced by opening them, not by the
// cipher, and a project of so many files leaves room in memory for few packs
// in flight: its members are read on several threads. The first failure in
// the pack's order is the one reported; `changed` marks the members that did
// not hold still.
ErrorOr<void> read_members(const std::vector<fs::path>& files, const std::vector<FileRecord>& records,
                           const std::vector<std::optional<Stamp>>& stamps, Bytes& pack,
                           std::vector<std::uint8_t>& changed) {
  constexpr std::size_t members_per_reader = 64;
  auto cores = std::max(1u, std::thread::hardware_concurrency());
  auto readers = std::clamp<std::size_t>(records.size() / members_per_reader, 1, std::min(cores, 8u));
  changed.assign(records.size(), 0);
  auto ran = base::run_workers(
      std::span(records), readers,
      [&](const FileRecord& record, std::size_t i) -> ErrorOr<void> {
        changed[i] = !TRY(read_member(files[i], record, stamps[i], pack));
        return {};
      },
      base::never_cancelled,
      base::WorkerOptions{.first = base::FirstFailure::in_item_order, .calling_thread_works = true});
  if (!ran) return fail(Error::from_text(std::move(ran).error()));
  return {};
}

struct ReadFailure {
  bool at_open;
  std::string reason;
};

// The whole file appended to `out`, reading on past the expected size so
// that growth shows.
std::expected<void, ReadFailure> read_whole(const fs::path& full, std::uint64_t expected, Bytes& out) {
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{true, base::errno_text()});
  base::UniqueFd closer(fd);
  const std::size_t begin = out.size();
  std::size_t start = begin;
  out.resize(start + expected + 1);
  for (;;) {
    auto got = read_source_at(fd, out.data() + start, out.size() - start, start - begin);
    if (!got) {
      out.resize(start);
      return std::unexpected(ReadFailure{false, got.error().text()});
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
              const SnapshotProgress& progress, bool keep_stamps)
      : root_(root),
        sink_(sink),
        backup_id_(backup_id),
        key_(key),
        referenced_(referenced),
        previous_(previous && previous->index ? previous : nullptr),
        stamps_(stamps),
        progress_(progress),
        keep_stamps_(keep_stamps),
        pipeline_(key, sink.takes_presealed(), sink.wants_sealed_digest()) {}

  ErrorOr<WrittenSnapshot> run() {
    found_ = TRY(list_found_files(root_));
    total_ = found_.size();
    report();
    // Inspected in the walk's order, folder by folder, as the disk holds them.
    std::vector<WaitingFile> files;
    files.reserve(found_.size());
    std::uint64_t least_text = 0;
    for (std::size_t i = 0; i < found_.size(); ++i) {
      auto path = found_.path(i);
      least_text += least_record_text(path.size());
      TRY(check_backup_path(path));
      auto full = root_ / found_.disk_name(i);
      struct stat status {};
      if (::stat(full.c_str(), &status) != 0)
        return fail_without_code(fmt::format("failed to inspect {}: {}", full.string(), base::errno_text()));
      files.push_back(WaitingFile::of(static_cast<std::uint64_t>(status.st_size), stable_file_stamp(status),
                                      path_shard_key(path), static_cast<std::uint32_t>(i)));
    }
    // Sorted in place: a large project's list is not copied.
    std::sort(files.begin(), files.end(), [this](const WaitingFile& a, const WaitingFile& b) {
      return a.key != b.key ? a.key < b.key : found_.path(a.index) < found_.path(b.index);
    });
    pipeline_.set_bytes_in_flight(pipeline_bytes_for(found_.memory_bytes() + files.capacity() * sizeof(WaitingFile)));
    TRY(manifest_builder_expect(builder_, least_text));

    // The small files move to the front, in the same order, to wait for their packs.
    std::size_t small = 0;
    for (const auto& file : files) {
      if (file.size >= 1 && file.size <= small_file_limit) {
        files[small++] = file;
        continue;
      }
      auto path = path_of(file);
      if (TRY(try_reuse_large(path, file.size, file.stamp()))) continue;
      TRY(read_large(path, full_path(file), file.size, file.stamp()));
    }
    files.resize(small);
    std::vector<WaitingFile> to_pack = previous_ ? TRY(reuse_small(std::move(files))) : std::move(files);
    TRY(pack(std::move(to_pack)));
    TRY(pipeline_.drain());
    found_ = FoundFiles{};  // every path is in a record now; the shards are cut next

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

  void record_stamp(const std::string& path, const std::optional<Stamp>& stamp) {
    if (keep_stamps_ && stamp) new_stamps_.insert_or_assign(path, *stamp);
  }

  // A file as inspected, small ones then waiting for their pack; its path
  // stays in the found list. Held for every file of the run: 24 bytes.
  struct WaitingFile {
    std::uint64_t size : 62 = 0;  // a file's size fits in an off_t
    std::uint64_t stable : 1 = 0;  // it has a stamp: its size and mtime_ns
    std::uint64_t marked : 1 = 0;
    std::uint64_t mtime_ns = 0;
    std::uint32_t key = 0;    // path_shard_key of its path
    std::uint32_t index = 0;  // in the found list
    static WaitingFile of(std::uint64_t size, const std::optional<Stamp>& stamp, std::uint32_t key,
                          std::uint32_t index) {
      return {size, stamp.has_value(), false, stamp ? stamp->mtime_ns : 0, key, index};
    }
    std::optional<Stamp> stamp() const {
      if (!stable) return std::nullopt;
      return Stamp{size, mtime_ns};
    }
  };

  static_assert(sizeof(WaitingFile) == 24);

  // A large file's descriptor, shared by the reads of its chunks, and
  // whether one of them came short.
  struct LargeRead {
    explicit LargeRead(int fd) : fd(fd) {}
    base::UniqueFd fd;
    std::atomic<bool> changed = false;
  };

  std::string path_of(const WaitingFile& entry) const { return std::string(found_.path(entry.index)); }
  fs::path full_path(const WaitingFile& entry) const { return root_ / found_.disk_name(entry.index); }

  bool stamp_matches(std::string_view path, const std::optional<Stamp>& stamp) const {
    if (!stamps_ || !stamp) return false;
    auto found = stamps_->find(path);
    return found != stamps_->end() && found->second == *stamp;
  }

  // The sealed bytes stay with the pipeline, which seals the next chunk
  // into the same buffer. A chunk the previous snapshot's store holds is
  // not written again: a file that changed in part keeps most of its chunks.
  ErrorOr<void> store(const HashedChunk& hashed, std::span<const std::uint8_t> data) {
    if (kept_by_store(hashed.id)) {
      ++counters_.reused;
      return {};
    }
    if (hashed.sealed)
      return store_sealed_chunk(sink_, hashed.id, data, *hashed.sealed, hashed.sealed_digest, referenced_, counters_);
    return store_chunk_with_id(sink_, hashed.id, data, referenced_, counters_);
  }

  bool present(const std::string& id) const { return previous_->chunk_present && previous_->chunk_present(id); }
  bool kept_by_store(const std::string& id) const { return previous_ && previous_->present_is_stored && present(id); }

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
      record_stamp(path, stamp);
      TRY(manifest_builder_add_file(builder_, std::move(reused)));
      finish_file();
      return {};
    }));
    return true;
  }

  // The workers read the chunks where the file's size puts them, so that
  // reading overlaps hashing and sealing; whether the file held still is
  // checked once all of them are read, on this thread, in order.
  ErrorOr<void> read_large(const std::string& path, const fs::path& full, std::uint64_t size,
                           const std::optional<Stamp>& stamp) {
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_without_code(fmt::format("failed to open {}: {}", full.string(), base::errno_text()));
    auto file = std::make_shared<LargeRead>(fd);
    struct stat status {};
    auto before = TRY(state_before_read(fd, full, status));
    if (!as_listed(before, size, stamp)) return pipeline_.submit_action([this, path, full] { return read_again(path, full); });
    auto record = std::make_shared<FileRecord>();
    record->path = path;
    record->length = size;
    for (std::uint64_t offset = 0; offset < size; offset += file_chunk_size) {
      auto buffer = pipeline_.take_buffer();
      buffer->resize(static_cast<std::size_t>(std::min<std::uint64_t>(file_chunk_size, size - offset)));
      auto done = [this, record, file](std::shared_ptr<Bytes> data, HashedChunk& hashed) -> ErrorOr<void> {
        if (file->changed) return {};  // read again once all of it is in
        TRY(store(hashed, *data));
        record->chunks.push_back(std::move(hashed.id));
        return {};
      };
      auto fill = [file, offset, full](Bytes& data) -> ErrorOr<void> {
        auto got = read_source_at(file->fd.get(), data.data(), data.size(), offset);
        if (!got) return fail_without_code(fmt::format("failed to read {}: {}", full.string(), got.error()));
        if (*got != data.size()) file->changed = true;
        return {};
      };
      TRY(pipeline_.submit(buffer, {}, std::move(done), std::move(fill)));
    }
    auto add_record = [this, record, stamp, file, full, before]() -> ErrorOr<void> {
      if (file->changed || !held_still(full, before)) return read_again(record->path, full);
      record_stamp(record->path, stamp);
      TRY(manifest_builder_add_file(builder_, std::move(*record)));
      finish_file();
      return {};
    };
    // An empty file has nothing in flight to wait for: checked now, it keeps no descriptor open.
    if (size == 0) TRY(add_record());
    else TRY(pipeline_.submit_action(std::move(add_record)));
    return {};
  }

  // A file that did not hold still while it was read, read again here, on
  // the run's thread, until it does (at most `source_reads` reads in all).
  // It is cut into chunks as a large file is, whatever its size now: every
  // reader of a snapshot takes that. What a torn read stored stays unnamed.
  ErrorOr<void> read_again(const std::string& path, const fs::path& full) {
    for (int read = 1; read < source_reads; ++read) {
      FileRecord record{path, 0, {}, {}, false, 0, std::nullopt};
      std::optional<Stamp> stamp;
      if (!TRY(read_chunked(full, record, stamp))) continue;
      record_stamp(path, stamp);
      TRY(manifest_builder_add_file(builder_, std::move(record)));
      finish_file();
      return {};
    }
    return source_changed(full);
  }

  // One read of the whole file, its chunks stored; false when it did not
  // hold still (or is gone).
  ErrorOr<bool> read_chunked(const fs::path& full, FileRecord& record, std::optional<Stamp>& stamp) {
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return false;
    if (fd < 0) return fail_without_code(fmt::format("failed to open {}: {}", full.string(), base::errno_text()));
    base::UniqueFd closer(fd);
    struct stat status {};
    auto before = TRY(state_before_read(fd, full, status));
    reread_.resize(file_chunk_size);
    for (std::uint64_t offset = 0; offset < before.size; offset += file_chunk_size) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_chunk_size, before.size - offset));
      auto got = read_source_at(fd, reread_.data(), want, offset);
      if (!got) return fail_without_code(fmt::format("failed to read {}: {}", full.string(), got.error()));
      if (*got != want) return false;
      std::span<const std::uint8_t> data(reread_.data(), want);
      std::string id = chunk_id(key_, data);
      if (kept_by_store(id)) ++counters_.reused;
      else TRY(store_chunk_with_id(sink_, id, data, referenced_, counters_));
      record.chunks.push_back(std::move(id));
    }
    if (!held_still(full, before)) return false;
    record.length = before.size;
    stamp = stable_file_stamp(status);
    return true;
  }

  ErrorOr<std::vector<WaitingFile>> reuse_small(std::vector<WaitingFile> small) {
    std::map<std::string, std::uint64_t> reused_bytes;
    for (auto& entry : small) {
      auto record = TRY(find_previous_record(*previous_->index, path_of(entry)));
      if (!record || !record->packed || record->chunks.size() != 1 || !record->hash || record->length != entry.size ||
          !present(record->chunks.front()))
        continue;
      bool unchanged = stamp_matches(found_.path(entry.index), entry.stamp());
      if (!unchanged) {
        auto full = full_path(entry);
        scratch_.clear();
        auto read = read_whole(full, entry.size, scratch_);
        if (!read) return fail_without_code(fmt::format("failed to read {}: {}", full.string(), read.error().reason));
        unchanged = scratch_.size() == record->length && chunk_id(key_, scratch_) == *record->hash;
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
    std::vector<WaitingFile> to_pack;
    std::set<std::string> kept;
    for (auto& entry : small) {
      if (!entry.marked) {
        to_pack.push_back(std::move(entry));
        continue;
      }
      auto path = path_of(entry);
      auto record = TRY(find_previous_record(*previous_->index, path));
      if (!record || !record->packed || record->chunks.size() != 1 || !record->hash)
        return fail(codes::invalid_backup_manifest, "the previous manifest changed while it was being read");
      const auto& pack = record->chunks.front();
      if (repack.contains(pack)) {
        to_pack.push_back(std::move(entry));
        continue;
      }
      record_stamp(path, entry.stamp());
      kept.insert(pack);
      FileRecord keep{std::move(path), record->length, {pack}, {}, true, record->offset, record->hash};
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

  // A pack as planned from the sizes its members had when listed; a worker
  // reads them into place.
  struct PendingPack {
    std::vector<FileRecord> records;
    std::vector<std::optional<Stamp>> stamps;
    std::vector<fs::path> files;
    std::vector<std::uint8_t> changed;  // by the read: the members that did not hold still
    std::size_t size = 0;
  };

  ErrorOr<void> flush_pack(PendingPack& planned) {
    if (planned.records.empty()) return {};
    auto pack = std::make_shared<PendingPack>(std::exchange(planned, {}));
    std::vector<std::pair<std::size_t, std::size_t>> members;
    for (const auto& record : pack->records) members.emplace_back(record.offset, record.length);
    auto buffer = pipeline_.take_buffer();
    buffer->resize(pack->size);
    auto fill = [pack](Bytes& data) { return read_members(pack->files, pack->records, pack->stamps, data, pack->changed); };
    auto done = [this, pack](std::shared_ptr<Bytes> data, HashedChunk& hashed) -> ErrorOr<void> {
      const auto& changed = pack->changed;
      if (std::find(changed.begin(), changed.end(), 0) != changed.end()) TRY(store(hashed, *data));
      for (std::size_t i = 0; i < pack->records.size(); ++i) {
        auto& record = pack->records[i];
        if (pack->changed[i]) {
          TRY(read_again(record.path, pack->files[i]));
          continue;
        }
        record_stamp(record.path, pack->stamps[i]);
        record.chunks = {hashed.id};
        record.hash = std::move(hashed.member_ids[i]);
        TRY(manifest_builder_add_file(builder_, std::move(record)));
        finish_file();
      }
      return {};
    };
    return pipeline_.submit(std::move(buffer), std::move(members), std::move(done), std::move(fill));
  }

  // `to_pack` comes in path-key order (ties by path): the groups of
  // `group_small_files` are then ranges of it, each packed in path order.
  ErrorOr<void> pack(std::vector<WaitingFile> to_pack) {
    TRY(pipeline_.submit_action([this]() -> ErrorOr<void> {
      report();
      return {};
    }));
    GroupRanges ranges;
    group_ranges(
        0, to_pack.size(), 0, [&](std::size_t i) { return to_pack[i].key; },
        [&](std::size_t i) { return to_pack[i].size; }, ranges);
    for (auto [begin, end] : ranges) {
      auto first = to_pack.begin() + static_cast<std::ptrdiff_t>(begin);
      auto last = to_pack.begin() + static_cast<std::ptrdiff_t>(end);
      std::sort(first, last, [this](const WaitingFile& a, const WaitingFile& b) {
        return found_.path(a.index) < found_.path(b.index);
      });
      PendingPack pack;
      for (auto& entry : std::span(first, last)) {
        if (pack.size > 0 && pack.size + entry.size > pack_limit) TRY(flush_pack(pack));
        pack.files.push_back(full_path(entry));
        pack.stamps.push_back(entry.stamp());
        pack.records.push_back(FileRecord{path_of(entry), entry.size, {}, {}, true, pack.size, std::nullopt});
        pack.size += entry.size;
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
  bool keep_stamps_;

  FoundFiles found_;
  ManifestBuilder builder_;
  Bytes scratch_;  // a small file read for its content check
  Bytes reread_;   // a chunk of a file read again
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
                                                const SnapshotProgress& progress, bool keep_stamps) {
  SnapshotRun run(root, sink, backup_id, key, referenced, previous, stamps, progress, keep_stamps);
  return run.run();
}

}  // namespace corvane::encrypted_backup
