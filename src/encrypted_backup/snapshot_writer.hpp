#pragma once
// Turns a project folder into the content of one encrypted snapshot: walks
// it, cuts large files into 4 MiB chunks and packs small ones together,
// reuses what a previous snapshot of the same backup already holds, and
// hands every chunk to the caller's sink and every file record to the
// manifest builder.

#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/shard_reader.hpp"
#include "encrypted_backup/shards.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace corvane::encrypted_backup {

inline constexpr std::size_t file_chunk_size = 4194304;
inline constexpr std::uint64_t small_file_limit = 262144;
inline constexpr std::size_t pack_limit = 4194304;
inline constexpr std::uint64_t stamp_stability_ns = 3000000000ULL;

struct Stamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

using StampMap = std::map<std::string, Stamp, std::less<>>;

// One regular file found by the walk: its snapshot path ("\" in names turned
// into "/") and its path relative to the walked root as it is on disk, which
// is what gets opened.
struct WalkedFile {
  std::string path;
  std::filesystem::path disk_path;
};

// The walk of a whole tree, refusing entries that would land on one restored
// path ("a\b" beside "a/b", a file "x" beside "x\y").
ErrorOr<std::vector<WalkedFile>> list_backup_files(const std::filesystem::path& root);

// Size and modification time, only when the time lies more than 3 s back.
std::optional<Stamp> stable_file_stamp(const struct stat& status);

// An earlier snapshot to reuse from, with the test whether a chunk is still
// stored at the destination.
struct PreviousSnapshotIndex {
  PreviousManifestIndex* index = nullptr;
  ChunkPresent chunk_present;
  // The store the snapshot goes to keeps what `chunk_present` answers for:
  // a chunk of a changed file found there is not handed to the sink again.
  bool present_is_stored = false;
};

struct WrittenSnapshot {
  ManifestContent content;
  StampMap stamps;
  std::uint64_t stored = 0;
  std::uint64_t reused = 0;
};

using SnapshotProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// `keep_stamps` false: the result's stamps stay empty, for a caller that
// has no use for them (the local archive), which saves their memory on
// projects of very many files.
ErrorOr<WrittenSnapshot> write_encrypted_backup(const std::filesystem::path& root, ChunkSink& sink,
                                                const std::string& backup_id, const BackupKey& key,
                                                const ChunkIdSet* referenced, PreviousSnapshotIndex* previous,
                                                const StampMap* stamps, const SnapshotProgress& progress,
                                                bool keep_stamps = true);

struct SmallFile {
  std::optional<Stamp> stamp;
  std::string path;
  std::filesystem::path disk_path;  // relative to the root; empty when it is `path`
  std::uint64_t size = 0;
  std::uint32_t key = 0;  // path_shard_key of path
  bool marked = false;
};

// Leaves of at most 4 MiB of file data (or one file, or depth 32), split by
// the path-key bits from the top, order kept.
std::vector<std::vector<SmallFile>> group_small_files(std::vector<SmallFile> entries, std::uint32_t depth);

}  // namespace corvane::encrypted_backup
