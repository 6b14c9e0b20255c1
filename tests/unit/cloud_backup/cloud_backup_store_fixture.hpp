#pragma once
// Backups laid out on a store the way a cloud backup run leaves them, for
// the tests of what reads them (listing, restore, deletion): a snapshot of
// the project in folder form, its chunk objects that the store lacks in the
// key's prefix folders, the previous "current" copied to "g-<its modified
// time>" and pruned to the generations kept, the new "current", and the
// folder metadata. Also a digest of a folder tree, to tell restores apart.

#include "backup_key/backup_crypto.hpp"
#include "base/sha256_hex.hpp"
#include "cloud_backup/metadata.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/device_identity.hpp"
#include "encrypted_backup/chunk_verify.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/snapshot_folder.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

namespace corvane::testkit {

inline void write_project_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

inline std::string read_project_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string random_content(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// Relative path of every regular file to the SHA-256 of its content.
inline std::map<std::string, std::string> tree_digest(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string content = read_project_file(entry.path());
    out[std::filesystem::relative(entry.path(), root).string()] =
        base::sha256_hex(encrypted_backup::as_bytes(content));
  }
  return out;
}

struct StoredBackup {
  CloudPath slot;
  std::string reference;             // of its "current"
  std::optional<std::string> archived;  // the generation the previous "current" became
  std::set<std::string> chunks;      // every object the snapshot holds
  std::size_t uploaded = 0;
};

class BackupStoreFixture {
 public:
  BackupStoreFixture(CloudStore& store, CloudClock& clock, std::string backup_id, const BackupKey& key)
      : store_(store), clock_(clock), backup_id_(std::move(backup_id)), key_(key) {}

  // Backs the project up into its slot; `generations` of 0 keeps none.
  ErrorOr<StoredBackup> back_up(const std::filesystem::path& project, const DeviceIdentity& device,
                                const std::string& repository_id, std::uint32_t copy, const std::string& name,
                                std::uint32_t generations = 3) {
    TempDir work;
    TRY(encrypted_backup::create_encrypted_backup(project, work.path(), backup_id_, key_, nullptr,
                                                  encrypted_backup::RepositoryPair{repository_id, "head"}, {}, {}));
    std::filesystem::path folder = work / ("Corvane-" + backup_id_);
    CloudLayout layout = new_cloud_layout(store_, backup_id_, clock_);
    TRY(ensure_key_folder(layout, device.device_id, device.name));

    StoredBackup stored;
    stored.slot = project_folder_path(backup_id_, device.device_id, repository_id, copy);
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "chunks"))
      ids.push_back(entry.path().stem().string());
    std::sort(ids.begin(), ids.end());
    ChunkLocations present = TRY(group_chunks_by_prefix(layout, ids));
    std::uint64_t sent = 0;
    for (const std::string& id : ids) {
      stored.chunks.insert(id);
      if (present.contains(id)) continue;
      std::string bytes = read_project_file(folder / "chunks" / (id + ".bin"));
      TRY(store_chunk_object(layout, id, encrypted_backup::as_bytes(bytes)));
      sent += bytes.size();
      ++stored.uploaded;
    }

    if (generations > 0)
      if (auto previous = TRY(find_oldest_child(layout, stored.slot, "current"))) {
        Bytes old = TRY(store_.get_file(previous->handle));
        std::string generation = "g-" + std::to_string(previous->modified_ms.value_or(clock_.wall_ms()));
        TRY(put_file_at_path(layout, stored.slot, generation, old));
        stored.archived = join_cloud_path(stored.slot, generation);
      }
    std::string manifest = read_project_file(folder / "manifest.enc");
    TRY(put_file_at_path(layout, stored.slot, "current", encrypted_backup::as_bytes(manifest)));
    std::uint64_t kept = generations > 0 ? TRY(prune(layout, stored.slot, generations)) : 0;
    cloud_backup::update_cloud_backup_metadata(layout, device.name, stored.slot, name, key_, kept, sent);
    stored.reference = join_cloud_path(stored.slot, "current");
    return stored;
  }

 private:
  ErrorOr<std::uint64_t> prune(const CloudLayout& layout, const CloudPath& slot, std::uint32_t keep) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const CloudEntry& entry : TRY(list_folder_at_path(layout, slot)))
      if (!entry.is_folder && entry.name.starts_with("g-"))
        found.emplace_back(std::stoull(entry.name.substr(2)), entry.handle);
    std::sort(found.rbegin(), found.rend());
    for (std::size_t i = keep; i < found.size(); ++i) TRY(store_.delete_entry(found[i].second));
    return std::min<std::uint64_t>(keep, found.size());
  }

  CloudStore& store_;
  CloudClock& clock_;
  std::string backup_id_;
  BackupKey key_;
};

}  // namespace corvane::testkit
