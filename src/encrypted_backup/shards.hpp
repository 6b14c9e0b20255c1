#pragma once
// The manifest builder: file records stay in memory, as the text they are
// written as, until that text reaches the memory allowance, then go to a spool of 256 bucket files by the top
// bits of their path key; at the end a spilled builder cuts them into shards
// of about 1 MiB by key ranges, and a record with very many chunk IDs keeps
// them in chunk lists. Shards and chunk lists are chunks like any other, so
// an unchanged one has the same ID in the next snapshot.

#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace corvane::encrypted_backup {

inline constexpr std::uint64_t manifest_memory_allowance = 8388608;
inline constexpr std::uint64_t shard_target = 1048576;
inline constexpr std::uint64_t shard_envelope = 256;
inline constexpr std::uint64_t max_record_estimate = 4194048;
inline constexpr std::size_t max_shard_text = 4194304;
inline constexpr std::size_t inline_chunk_ids = 1000;
inline constexpr std::size_t chunk_list_size = 40000;
inline constexpr std::size_t max_chunk_lists = 50000;
inline constexpr int spool_bucket_count = 256;

using ChunkPresent = std::function<bool(const std::string& id)>;

// Where the finish stores shards and chunk lists.
struct ChunkStoreContext {
  std::string backup_id;
  const BackupKey* key = nullptr;
  ChunkSink* sink = nullptr;
  ChunkPresent chunk_present;  // optional
  const ChunkIdSet* referenced = nullptr;
  ChunkCounters* counters = nullptr;
};

struct EstimatedRecord {
  FileRecord record;
  std::uint64_t estimate = 0;
};

class ManifestSpool {
 public:
  ManifestSpool(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~ManifestSpool();
  ManifestSpool(const ManifestSpool&) = delete;
  ManifestSpool& operator=(const ManifestSpool&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path bucket_path(int bucket) const;
  ErrorOr<void> write(int bucket, std::string_view line, std::uint64_t estimate);
  ErrorOr<void> flush_and_close();

  std::array<std::uint64_t, spool_bucket_count> sizes{};
  std::array<std::uint64_t, spool_bucket_count> counts{};

 private:
  std::filesystem::path folder_;
  std::array<std::FILE*, spool_bucket_count> writers_{};
};

struct ManifestBuilder {
  std::string held;  // the records' lines, while there is no spool
  std::unique_ptr<ManifestSpool> spool;
  std::uint64_t memory_allowance = manifest_memory_allowance;
  std::uint64_t target = shard_target;
  std::uint64_t memory_bytes = 0;
};

std::uint64_t estimate_record_size(const FileRecord& record, std::uint64_t text_length_plus_one);

ErrorOr<void> manifest_builder_add_file(ManifestBuilder& builder, FileRecord record);

// The fewest bytes a record of a path that long counts, for `manifest_builder_expect`.
std::uint64_t least_record_text(std::size_t path_length);
// Told that records of at least `least_text` bytes are still to come, a
// builder that is bound to spill does so now, and never holds the records
// it would have spilled.
ErrorOr<void> manifest_builder_expect(ManifestBuilder& builder, std::uint64_t least_text);

// Consumes the builder; its spool folder is removed whatever the outcome.
ErrorOr<ManifestContent> manifest_builder_finish(ManifestBuilder builder, const ChunkStoreContext& context);

ErrorOr<std::vector<EstimatedRecord>> read_spool_bucket(const ManifestSpool& spool, int bucket);

ErrorOr<std::string> store_manifest_chunk(const ChunkStoreContext& context, std::string_view plaintext);

// Sorted by path, chunk lists formed, stored; appends its reference.
ErrorOr<void> write_shard(const ChunkStoreContext& context, std::vector<EstimatedRecord> records, std::uint32_t depth,
                          std::uint32_t prefix, std::vector<ShardRef>& shards);

ErrorOr<void> split_records_in_memory(std::vector<EstimatedRecord> records, std::uint64_t target, std::uint32_t depth,
                                      std::uint32_t prefix, const ChunkStoreContext& context,
                                      std::vector<ShardRef>& shards);

ErrorOr<void> split_manifest_shards(const ManifestSpool& spool, std::uint64_t target, std::uint32_t depth,
                                    std::uint32_t prefix, const ChunkStoreContext& context,
                                    std::vector<ShardRef>& shards);

std::string shard_body_json(const std::string& backup_id, std::uint32_t depth, std::uint32_t prefix,
                            const std::vector<EstimatedRecord>& records);
std::string chunk_list_body_json(const std::string& backup_id, std::span<const std::string> chunks);

}  // namespace corvane::encrypted_backup
