#pragma once
// Reading the stored bodies of a sharded manifest back, with the checks that
// bind every shard and chunk list to the manifest that names it, and the
// index through which a new snapshot looks up an earlier one by path.

#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/manifest.hpp"

#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace corvane::encrypted_backup {

ErrorOr<std::vector<FileRecord>> parse_manifest_shard(std::span<const std::uint8_t> plaintext,
                                                      const std::string& backup_id, const ShardRef& reference);

struct ShardReferences {
  std::vector<std::string> chunks;       // sorted, unique
  std::vector<std::string> chunk_lists;  // sorted, unique
};

ErrorOr<ShardReferences> open_manifest_shard(std::span<const std::uint8_t> sealed, const ShardRef& reference,
                                             const std::string& backup_id, const BackupKey& key);

ErrorOr<std::vector<std::string>> parse_chunk_list(std::span<const std::uint8_t> plaintext,
                                                   const std::string& backup_id, const std::string& list_id);

ErrorOr<std::vector<std::string>> open_chunk_list(std::span<const std::uint8_t> sealed, const std::string& list_id,
                                                  const std::string& backup_id, const BackupKey& key);

// An earlier snapshot, looked up by path. Used by one thread: a lookup may
// change the shard cache.
class PreviousManifestIndex {
 public:
  const Manifest& manifest() const { return manifest_; }
  std::optional<std::uint64_t> pack_extent(const std::string& pack_id) const;

  friend ErrorOr<std::optional<PreviousManifestIndex>> load_manifest_shards(Manifest manifest,
                                                                           std::optional<ChunkSource> source,
                                                                           const BackupKey& key);
  friend ErrorOr<std::optional<FileRecord>> find_previous_record(PreviousManifestIndex& index, const std::string& path);
  friend ErrorOr<std::vector<std::string>> expand_chunk_lists(PreviousManifestIndex& index, const FileRecord& record);

  // Shards fetched so far (a cache miss fetches), for tests of the cache.
  std::size_t shard_fetches() const { return fetches_; }

 private:
  struct Range {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t shard;
  };

  Manifest manifest_;
  std::vector<Range> ranges_;
  std::deque<std::pair<std::size_t, std::vector<FileRecord>>> cache_;
  std::optional<ChunkSource> source_;
  BackupKey key_{};
  std::map<std::string, FileRecord, std::less<>> inline_files_;
  std::map<std::string, std::uint64_t, std::less<>> pack_extents_;
  std::size_t fetches_ = 0;
};

inline constexpr std::size_t shard_cache_size = 4;

// No index for a sharded manifest without a chunk source.
ErrorOr<std::optional<PreviousManifestIndex>> load_manifest_shards(Manifest manifest, std::optional<ChunkSource> source,
                                                                  const BackupKey& key);
ErrorOr<std::optional<FileRecord>> find_previous_record(PreviousManifestIndex& index, const std::string& path);
ErrorOr<std::vector<std::string>> expand_chunk_lists(PreviousManifestIndex& index, const FileRecord& record);

}  // namespace corvane::encrypted_backup
