/*
 * Builds or updates an encrypted snapshot folder for a project and publishes its manifest last.
 * The run checks the paths, opens the folder's existing manifest and the previous snapshot's,
 * picks one of them as the index of reusable files, and hands the writer a FolderSink. The sink
 * decides for each chunk whether to keep, repair, hard-link or seal it, and shares its read, plain
 * and sealed buffers between calls, so a span into them lasts until the next use. New chunk files
 * are in place before the manifest naming them is renamed over the old one.
 */
#include "encrypted_backup/snapshot_folder.hpp"

#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/scope_exit.hpp"
#include "base/sha256_hex.hpp"
#include "base/unique_fd.hpp"
#include "core/file_writes.hpp"
#include "core/log.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/local_backup.hpp"
#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/snapshot_source.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::encrypted_backup {

namespace fs = std::filesystem;

namespace {

// Uses lstat because stat would follow the link and describe its target. A path that does not
// exist gives false, so callers need a separate check for presence.
bool is_link_itself(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The whole file into a buffer the caller may keep across files.
ErrorOr<void> read_all(const fs::path& path, Bytes& out) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_without_code(base::errno_text());
  const int fd = file.get();
  struct stat status {};
  std::size_t expected = ::fstat(fd, &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
  // A 100-byte file gets a 101-byte buffer: the first read returns 100, the second has one byte of
  // room and returns 0, which ends the loop. With exactly 100 bytes the buffer would be full and
  // grow by 65536 just to find the end.
  out.resize(expected + 1);  // one more, so that growth shows as data
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() + 65536);
    auto got = ::read(fd, out.data() + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The buffer may be kept by the caller, so a failed read must not leave half a file in it.
      out.clear();
      return fail_without_code(base::errno_text());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return {};
}

ErrorOr<Bytes> read_all(const fs::path& path) {
  Bytes bytes;
  TRY(read_all(path, bytes));
  return bytes;
}

// Refuses to touch a file that already exists. The descriptor goes out through `file` even when
// writing or flushing fails, which lets the caller tell "never created" from "created but
// incomplete" and clean up accordingly.
ErrorOr<void> write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, bool flush,
                             base::UniqueFd& file) {
  file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid()) return fail_without_code(base::errno_text());
  const int fd = file.get();
  if (!write_all(fd, bytes)) return fail_without_code(base::errno_text());
  if (flush)
    while (::fsync(fd) != 0)
      if (errno != EINTR) return fail_without_code(base::errno_text());
  return {};
}

// The folder's own manifest, checked like a previous one; its parse errors
// are told apart as the existing manifest's.
ErrorOr<Manifest> read_existing_manifest(const fs::path& file, const BackupKey& key, const std::string& backup_id) {
  auto bytes = TRY(read_all(file));
  auto plaintext = TRY(open_sealed(bytes, key));
  auto parsed = TRY(parse_backup_manifest(as_text(plaintext), "existing manifest"));
  // Decryption with the key comes first, so these fields are read from authenticated text. A
  // version outside 1 to 4 is refused with the same code as a foreign backup ID.
  if (parsed.backup_id != backup_id || parsed.version < 1 || parsed.version > 4)
    return fail(codes::backup_id_mismatch, "key file does not match this backup");
  TRY(check_manifest_layout(parsed));
  return parsed;
}

// Compares like with like: an inline file list can match only an unsharded previous manifest, and
// a shard list only a sharded one. The same files stored in the other form therefore count as
// changed. Order matters too, as the vectors are compared element by element.
bool same_content(const ManifestContent& content, const Manifest& previous) {
  if (const auto* files = std::get_if<std::vector<FileRecord>>(&content))
    return previous.shards.empty() && previous.version < sharded_manifest_version && *files == previous.files;
  const auto& shards = std::get<std::vector<ShardRef>>(content);
  return previous.version >= sharded_manifest_version && shards == previous.shards;
}

}  // namespace

// Writes to a temporary file in the same directory, since a rename is atomic only within one
// filesystem. A reader of `path` sees the old bytes or the new ones, not a mixture.
// FolderSink::store also uses this to replace corrupt chunks.
ErrorOr<void> commit_backup_manifest(const fs::path& path, std::span<const std::uint8_t> bytes, bool flush) {
  Bytes random(8);
  TRY(fill_random(random));
  // The process ID and 8 random bytes, written as 16 hex digits, keep parallel runs from picking
  // the same temporary name.
  fs::path temp = path.string() + fmt::format(".{}-{}.tmp", ::getpid(), base::hex_encode(random));
  base::UniqueFd file;
  auto wrote = write_new_file(temp, bytes, flush, file);
  // Must be taken before the reset below, after which the descriptor is invalid either way.
  bool created = file.valid();
  if (wrote && ::rename(temp.c_str(), path.c_str()) != 0) wrote = fail_without_code(base::errno_text());
  file.reset();
  if (!wrote) {
    // If the exclusive open failed, a file of that name belongs to someone else and stays.
    if (created) ::unlink(temp.c_str());
    return fail_without_code("failed to commit backup manifest: " + wrote.error().text());
  }
  return {};
}

// Stamps describe the files as of one particular manifest, so they count only when their
// fingerprint equals the SHA-256 of the previous manifest's sealed bytes. A mismatch is no error:
// the run just goes on without stamps.
std::optional<StampMap> stamps_for_manifest(const PreviousSnapshot& previous) {
  if (!previous.stamps) return std::nullopt;
  if (base::sha256_hex(previous.manifest) != previous.stamps->manifest_fingerprint) return std::nullopt;
  return previous.stamps->files;
}

// Inline records and the records inside shards pass through the same lambda. For a manifest with
// one shard S, whose single record has chunk A and a chunk list L naming B and C, the result is S,
// A, L, B and C. Data chunks such as A are named without being fetched; shards and lists must be
// fetched, as they hold further IDs.
ErrorOr<ChunkIdSet> collect_manifest_references(const Manifest& manifest, const ChunkSource& source,
                                                const BackupKey& key) {
  ChunkIdSet ids;
  auto add_records = [&](const std::vector<FileRecord>& records) -> ErrorOr<void> {
    for (const auto& record : records) {
      ids.insert(record.chunks.begin(), record.chunks.end());
      for (const auto& list_id : record.chunk_lists) {
        ids.insert(list_id);
        auto plaintext = TRY(fetch_chunk(source, list_id, key));
        auto listed = TRY(parse_chunk_list(plaintext, manifest.backup_id, list_id));
        ids.insert(listed.begin(), listed.end());
      }
    }
    return {};
  };
  TRY(add_records(manifest.files));
  for (const auto& shard : manifest.shards) {
    ids.insert(shard.id);
    auto plaintext = TRY(fetch_chunk(source, shard.id, key));
    auto records = TRY(parse_manifest_shard(plaintext, manifest.backup_id, shard));
    TRY(add_records(records));
  }
  return ids;
}

// The first question about an ID reads and verifies the file, later ones are a map lookup. A
// negative answer is remembered as well, which is why a repair in store() has to overwrite it.
bool FolderSink::check_directory_chunk(const std::string& id) {
  if (auto known = present_.find(id); known != present_.end()) return known->second;
  auto path = chunk_path(folder_, id);
  bool valid = false;
  struct stat status {};
  // The size limit is tested before reading, so an oversized file costs no memory. Links are
  // refused even when their target would verify.
  if (!is_link_itself(path) && ::stat(path.c_str(), &status) == 0 &&
      static_cast<std::uint64_t>(status.st_size) <= max_sealed_chunk)
    valid = read_all(path, read_) && verify_chunk(read_, key_, id, plain_);
  present_[id] = valid;
  return valid;
}

// True means a chunk file was written, linked or replaced; false means a valid one was already
// there.
ErrorOr<bool> FolderSink::put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                    const ChunkIdSet* referenced) {
  return store(id, plaintext, nullptr, referenced);
}

ErrorOr<bool> FolderSink::put_sealed_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> sealed, std::string_view,
                                           const ChunkIdSet* referenced) {
  return store(id, plaintext, &sealed, referenced);
}

// The returned span points either at the caller's presealed bytes or into `sealed_`, so it must be
// used before the next chunk is sealed.
ErrorOr<std::span<const std::uint8_t>> FolderSink::sealed_form(std::span<const std::uint8_t> plaintext,
                                                               const std::span<const std::uint8_t>* presealed) {
  if (presealed) return *presealed;
  TRY(seal(plaintext, key_, sealed_));
  return std::span<const std::uint8_t>(sealed_);
}

// An absent chunk goes to store_missing, a valid one is kept, and a corrupt one is replaced if the
// plaintext at hand really belongs to the ID. Other errors end the call with the existing file
// untouched.
ErrorOr<bool> FolderSink::store(const std::string& id, std::span<const std::uint8_t> plaintext,
                                const std::span<const std::uint8_t>* presealed, const ChunkIdSet* referenced) {
  auto target = chunk_path(folder_, id);
  struct stat status {};
  // A folder being uploaded loses each chunk file once the target took it,
  // perhaps between the look and the read: such a chunk is sealed again.
  auto gone = [&] { return ::stat(target.c_str(), &status) != 0 && errno == ENOENT; };
  // stat follows links, so a dangling link also lands in store_missing. There both link and the
  // exclusive open refuse the occupied name, and nothing is written through it.
  if (::stat(target.c_str(), &status) != 0) return store_missing(id, target, plaintext, presealed, referenced);
  if (is_link_itself(target))
    return fail(codes::corrupt_backup_chunk, fmt::format("backup chunk {} must not be a symbolic link", id));
  auto check = [&]() -> ErrorOr<void> {
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < min_sealed_chunk || size > max_sealed_chunk)
      return fail(codes::corrupt_backup_chunk, fmt::format("existing backup chunk {} has an invalid size", id));
    if (auto read = read_all(target, read_); !read) return fail_without_code("failed to inspect backup chunk: " + read.error().text());
    if (!open_sealed(read_, key_, plain_))
      return fail(codes::corrupt_backup_chunk, fmt::format("existing backup chunk {} failed authentication", id));
    // Opening proves the bytes were sealed with this key, but not that they sit under the right
    // name. An intact chunk copied to another ID's file is caught by deriving the ID again from
    // its plaintext.
    if (chunk_id(key_, plain_) != id)
      return fail(codes::corrupt_backup_chunk, fmt::format("existing backup chunk {} does not match its ID", id));
    return {};
  };
  auto checked = check();
  if (checked) return false;
  // Comes before the look at the error code: a file that vanished during the check yields a plain
  // read error, which the next test would return as a failure.
  if (gone()) return store_missing(id, target, plaintext, presealed, referenced);
  // Only corruption is repaired, as a read error such as a denied permission says nothing about
  // the content. Deriving the ID from the plaintext keeps a mismatched caller from replacing one
  // bad chunk with another.
  if (!has_code(checked.error(), codes::corrupt_backup_chunk) || chunk_id(key_, plaintext) != id)
    return fail(checked.error());
  auto sealed = TRY(sealed_form(plaintext, presealed));
  // Renaming a new file into place, rather than writing into the old one, matters for hard-linked
  // chunks: the other folder's name keeps its own inode and is not changed by a repair here.
  auto replaced = commit_backup_manifest(target, sealed);
  if (!replaced) return fail_without_code(fmt::format("failed to repair encrypted chunk {}: {}", id, replaced.error()));
  present_[id] = true;
  return true;
}

ErrorOr<bool> FolderSink::store_missing(const std::string& id, const fs::path& target,
                                      std::span<const std::uint8_t> plaintext,
                                      const std::span<const std::uint8_t>* presealed, const ChunkIdSet* referenced) {
  // IDs in `referenced` are expected to have a file already, so absence is reported instead of
  // being quietly filled in.
  if (referenced && referenced->contains(id))
    return fail(codes::missing_backup_chunk, fmt::format("backup chunk {} is missing", id));
  for (const auto& other : other_folders_) {
    auto candidate = chunk_path(other, id);
    struct stat found {};
    // lstat keeps symbolic links out, and candidates that are not regular files or have an
    // impossible size are passed over without an error.
    if (::lstat(candidate.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) continue;
    auto size = static_cast<std::uint64_t>(found.st_size);
    if (size < min_sealed_chunk || size > max_sealed_chunk) continue;
    // A hard link costs no sealing and no copy, and the data outlives the other folder's deletion.
    // It can fail, for instance across filesystems or when the candidate has just gone; the next
    // folder is then tried, and sealing remains as the last resort.
    if (::link(candidate.c_str(), target.c_str()) == 0) {
      if (on_added_) on_added_(id, target);
      return true;
    }
  }
  auto sealed = TRY(sealed_form(plaintext, presealed));
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail_without_code(fmt::format("failed to create encrypted chunk {}: {}", id, base::errno_text()));
  if (!write_all(fd.get(), sealed)) return fail_without_code("failed to write encrypted chunk: " + base::errno_text());
  // Some filesystems report a failed write only at close, so the chunk is announced to `on_added_`
  // after a checked close.
  if (!base::close_checked(std::move(fd))) return fail_without_code("failed to write encrypted chunk: " + base::errno_text());
  if (on_added_) on_added_(id, target);
  return true;
}

namespace {

// The earlier backup whose files the build may reuse unread: the previous
// snapshot (its chunks judged by what the target holds), else the folder's
// own existing one when every chunk it references was found (judged by the
// chunk files present). The caller points `chosen.index` at `index` once the
// record has its place.
struct ReusedIndex {
  std::optional<PreviousManifestIndex> index;
  PreviousSnapshotIndex chosen;
  std::optional<StampMap> stamps;
};

// Neither source is required: an index that fails to load or comes back empty falls through to the
// next choice, and in the end to an empty result, with which files are read afresh.
ReusedIndex choose_reused_index(const PreviousSnapshot* previous, const std::optional<Manifest>& decoded_previous,
                                const Manifest* existing, const ChunkSource& folder_source, const BackupKey& key,
                                FolderSink& sink) {
  ReusedIndex reused;
  if (decoded_previous) {
    std::optional<ChunkSource> source;
    if (previous->shard_folder) {
      auto shard_folder = *previous->shard_folder;
      // Captures its own copy of the path, so the source does not depend on the lifetime of
      // `previous`.
      source = ChunkSource([shard_folder](const std::string& id) { return read_directory_chunk(shard_folder, id); });
    }
    if (auto loaded = load_manifest_shards(*decoded_previous, source, key); loaded && *loaded) {
      reused.index = std::move(**loaded);
      // Points into the caller's PreviousSnapshot, which therefore has to outlive the returned
      // record.
      const auto* remote = &previous->remote_chunks;
      reused.chosen.chunk_present = [remote](const std::string& id) { return remote->contains(id); };
      reused.chosen.present_is_stored = true;
      reused.stamps = stamps_for_manifest(*previous);
    }
  }
  if (!reused.index && existing) {
    if (auto loaded = load_manifest_shards(*existing, folder_source, key); loaded && *loaded) {
      reused.index = std::move(**loaded);
      // Holds the sink by reference, so the sink must outlive the record. Presence here means
      // verified content, not just an existing file.
      reused.chosen.chunk_present = [&sink](const std::string& id) { return sink.check_directory_chunk(id); };
    }
  }
  return reused;
}

}  // namespace

ErrorOr<SnapshotFolder> create_encrypted_backup(const fs::path& project, const fs::path& destination,
                                                const std::string& backup_id, const BackupKey& key,
                                                const PreviousSnapshot* previous,
                                                const std::optional<RepositoryPair>& repository,
                                                const std::vector<fs::path>& other_folders,
                                                const SnapshotProgress& progress,
                                                const ChunkFileAdded& on_chunk_added) {
  struct stat status {};
  if (::stat((project / ".zarn").c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return fail(codes::repo_not_found, "no .zarn directory in this project");
  auto resolved = TRY(check_backup_destination(project, destination));
  auto folder = resolved.destination / ("Corvane-" + backup_id);
  if (is_link_itself(folder))
    return fail(codes::invalid_backup_destination, "backup destination must not be a symbolic link");
  // Recorded before the directories are created, because the cleanup below deletes the whole
  // folder when it was not there at the start.
  bool existed = ::stat(folder.c_str(), &status) == 0;
  if (existed && !S_ISDIR(status.st_mode)) return fail(codes::backup_destination_exists, "backup destination is not a directory");
  if (is_link_itself(folder / "chunks"))
    return fail(codes::invalid_backup_destination, "backup chunks directory must not be a symbolic link");
  std::error_code ec;
  fs::create_directories(folder / "chunks", ec);
  if (ec) return fail_without_code("failed to create backup directory: " + ec.message());

  // A snapshot folder this run created goes again unless the run succeeded.
  base::ScopeExit created([&] {
    std::error_code ignored;
    if (!existed) fs::remove_all(folder, ignored);
  });
  auto manifest_file = folder / "manifest.enc";
  if (is_link_itself(manifest_file))
    return fail(codes::invalid_backup_destination, "backup manifest must not be a symbolic link");
  std::optional<Manifest> existing;
  // An existing manifest that cannot be opened ends the run, so a folder of another key or backup
  // is not overwritten. The previous snapshot below is just an aid to reuse, and failing to decode
  // it is ignored.
  if (::stat(manifest_file.c_str(), &status) == 0) existing = TRY(read_existing_manifest(manifest_file, key, backup_id));

  std::optional<Manifest> decoded_previous;
  if (previous)
    if (auto decoded = check_key_file_backup_id(previous->manifest, key, backup_id)) decoded_previous = std::move(*decoded);

  FolderSink sink(folder, key, other_folders, on_chunk_added);
  // A new folder takes nearly every chunk it is given: sealing them on the
  // writer's workers beats sealing them one by one here.
  sink.set_takes_presealed(!existed);
  ChunkSource folder_source = [&folder](const std::string& id) { return read_directory_chunk(folder, id); };
  // Stays empty when a shard or chunk list of the existing manifest cannot be fetched. The run
  // then neither reuses that manifest nor treats its absent chunks as errors, so they can be
  // stored again.
  std::optional<ChunkIdSet> referenced;
  if (existing) {
    auto collected = collect_manifest_references(*existing, folder_source, key);
    if (collected)
      referenced = std::move(*collected);
    else
      log::warn("corvane::encrypted_backup", "the existing backup cannot be reused: {}", collected.error());
  }

  ReusedIndex reused = choose_reused_index(previous, decoded_previous, referenced ? &*existing : nullptr,
                                           folder_source, key, sink);
  // Set only now that `reused` has its final place; a pointer taken inside choose_reused_index
  // could refer to an object that was since moved.
  if (reused.index) reused.chosen.index = &*reused.index;

  auto written = TRY(write_encrypted_backup(resolved.project, sink, backup_id, key, referenced ? &*referenced : nullptr,
                                            reused.index ? &reused.chosen : nullptr,
                                            reused.stamps ? &*reused.stamps : nullptr, progress));
  // Has to come before build_manifest, which moves the content away.
  bool unchanged = decoded_previous && same_content(written.content, *decoded_previous);
  auto manifest = build_manifest(std::move(written.content), backup_id);
  auto sealed = TRY(serialize_backup_manifest(manifest, repository, key));
  // The folder is where a snapshot waits for its upload, read back once
  // from the page cache: a crash ends the run that would read it, so its
  // manifest need not reach the disk before the rename.
  TRY(commit_backup_manifest(manifest_file, sealed, false));
  // Released after the commit, so a failure up to and including the manifest's rename still
  // removes a folder this run created.
  created.release();
  return SnapshotFolder{backup_id, base::sha256_hex(sealed), std::move(written.stamps), written.stored, written.reused,
                        unchanged};
}

}  // namespace corvane::encrypted_backup
