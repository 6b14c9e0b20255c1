#pragma once
// What a new snapshot's manifest references, checked against the target
// under the cloud lock before anything is written: a chunk the preparation
// took as stored may have been deleted since, or lost before, and a new
// "current" must never point at it.

#include "cloud_store/cloud_layout.hpp"
#include "core/error.hpp"
#include "encrypted_backup/chunk_store.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace corvane::cloud_backup {

// Where the size of a sealed object is known, a listed copy of another
// size, or one outside 28..4,194,332 bytes, is taken as missing; a copy
// listed without a size counts as present.
bool chunk_entry_present(const CloudEntry& entry, std::optional<std::uint64_t> expected_size);

struct ManifestReferences {
  // Every referenced object (chunks, chunk lists, shards) with the size its
  // sealed object must have, where that is known.
  std::map<std::string, std::optional<std::uint64_t>> objects;
  // Shards or chunk lists that neither the snapshot folder nor the target
  // holds in a form that opens: what they name could not be followed.
  encrypted_backup::ChunkIdSet unavailable;
};

// Walks the snapshot folder's manifest; its shards and chunk lists are read
// from the folder, else from the target. Sizes of chunks held in the folder
// come from their files, those of a plain file's chunks from its length.
ErrorOr<ManifestReferences> collect_upload_references(const CloudLayout& layout,
                                                      const std::filesystem::path& snapshot_folder,
                                                      const std::string& backup_id, const BackupKey& key,
                                                      const std::map<std::string, std::uint64_t>& local_sizes);

}  // namespace corvane::cloud_backup
