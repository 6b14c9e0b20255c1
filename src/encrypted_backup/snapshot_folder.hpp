#pragma once
// The folder form of a snapshot ("Corvane-{backup_id}" with "chunks/{id}.bin"
// and "manifest.enc"), which the cloud backup writes in its work folder and
// then uploads. A run updates the folder in place: valid chunks are reused,
// corrupt ones repaired, chunks already sealed in other runs' folders are
// hard-linked, and "manifest.enc" is replaced atomically at the end.

#include "encrypted_backup/shards.hpp"
#include "encrypted_backup/snapshot_writer.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace corvane::encrypted_backup {

struct StampCache {
  std::string manifest_fingerprint;  // sha256 of the slot's "current" object; empty: no file
  StampMap files;
  bool operator==(const StampCache&) const = default;
};

struct PreviousSnapshot {
  Bytes manifest;
  std::optional<StampCache> stamps;
  std::optional<std::filesystem::path> shard_folder;
  ChunkIdSet remote_chunks;
};

struct SnapshotFolder {
  std::string backup_id;
  std::string manifest_fingerprint;
  StampMap stamps;
  std::uint64_t stored = 0;
  std::uint64_t reused = 0;
  bool unchanged = false;
};

// Told of every chunk file a run adds to the folder, once it is complete
// there (written, or linked from another folder), on the run's thread.
using ChunkFileAdded = std::function<void(const std::string& id, const std::filesystem::path& file)>;

ErrorOr<SnapshotFolder> create_encrypted_backup(const std::filesystem::path& project,
                                                const std::filesystem::path& destination, const std::string& backup_id,
                                                const BackupKey& key, const PreviousSnapshot* previous,
                                                const std::optional<RepositoryPair>& repository,
                                                const std::vector<std::filesystem::path>& other_folders,
                                                const SnapshotProgress& progress,
                                                const ChunkFileAdded& on_chunk_added = {});

std::optional<StampMap> stamps_for_manifest(const PreviousSnapshot& previous);

// Written beside the path, flushed unless told not to, renamed over it.
ErrorOr<void> commit_backup_manifest(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     bool flush = true);

// Every chunk ID a snapshot's manifest references, its shards and chunk
// lists included, fetched through the source; the first failure ends it.
ErrorOr<ChunkIdSet> collect_manifest_references(const Manifest& manifest, const ChunkSource& source,
                                                const BackupKey& key);

class FolderSink : public ChunkSink {
 public:
  FolderSink(std::filesystem::path folder, const BackupKey& key, std::vector<std::filesystem::path> other_folders,
             ChunkFileAdded on_added = {})
      : folder_(std::move(folder)), key_(key), other_folders_(std::move(other_folders)), on_added_(std::move(on_added)) {}
  ErrorOr<bool> put_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                          const ChunkIdSet* referenced) override;
  bool takes_presealed() const override { return takes_presealed_; }
  ErrorOr<bool> put_sealed_chunk(const std::string& id, std::span<const std::uint8_t> plaintext,
                                 std::span<const std::uint8_t> sealed, std::string_view sealed_digest,
                                 const ChunkIdSet* referenced) override;
  // Whether the writer should seal chunks in advance (when most are new).
  void set_takes_presealed(bool takes) { takes_presealed_ = takes; }
  // The folder holds a valid sealed chunk of that ID; answers are remembered.
  bool check_directory_chunk(const std::string& id);

 private:
  ErrorOr<bool> store(const std::string& id, std::span<const std::uint8_t> plaintext,
                      const std::span<const std::uint8_t>* presealed, const ChunkIdSet* referenced);
  // The chunk has no file here: linked from another folder, else sealed.
  ErrorOr<bool> store_missing(const std::string& id, const std::filesystem::path& target,
                              std::span<const std::uint8_t> plaintext,
                              const std::span<const std::uint8_t>* presealed, const ChunkIdSet* referenced);
  // The presealed bytes, else the plaintext sealed into the kept buffer.
  ErrorOr<std::span<const std::uint8_t>> sealed_form(std::span<const std::uint8_t> plaintext,
                                                     const std::span<const std::uint8_t>* presealed);
  std::filesystem::path chunk_path(const std::filesystem::path& folder, const std::string& id) const {
    return folder / "chunks" / (id + ".bin");
  }
  std::filesystem::path folder_;
  BackupKey key_;
  std::vector<std::filesystem::path> other_folders_;
  ChunkFileAdded on_added_;
  std::map<std::string, bool> present_;
  bool takes_presealed_ = false;
  // Kept across chunks: sealing and checking cost no allocation each.
  Bytes sealed_;
  Bytes read_;
  Bytes plain_;
};

}  // namespace corvane::encrypted_backup
