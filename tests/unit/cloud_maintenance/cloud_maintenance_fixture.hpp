#pragma once
// Backups laid out on an in-memory store the way a cloud backup leaves them:
// snapshot folders made from small project folders, their chunks in the
// key's prefix folders, the manifest as a slot's "current" and the previous
// one kept as "g-<modified time>", with device and project metadata.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup_key/backup_crypto.hpp"
#include "cloud_maintenance/progress.hpp"
#include "cloud_memory_store.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_remote.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/shards.hpp"
#include "encrypted_backup/snapshot_folder.hpp"
#include "encrypted_backup/snapshot_source.hpp"
#include "plugin_test_support.hpp"
#include "stored_data/cloud_tree.hpp"
#include "temp_dir.hpp"

namespace corvane::testkit {

namespace fs = std::filesystem;

inline constexpr std::string_view maintenance_key_id = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view device_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr std::string_view device_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline constexpr std::string_view project_1 = "11111111111111111111111111111111";
inline constexpr std::string_view project_2 = "22222222222222222222222222222222";
inline constexpr std::string_view project_3 = "33333333333333333333333333333333";

inline BackupKey maintenance_key() {
  BackupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return key;
}

inline Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using ProjectFiles = std::map<std::string, std::string>;

struct Slot {
  std::string_view device;
  std::string_view project;
  std::uint32_t copy = 0;
  CloudPath path(std::string_view key_id = maintenance_key_id) const {
    return project_folder_path(key_id, device, project, copy);
  }
};

// The snapshot folder of a project folder (made under `base`) holding these
// files and an engine folder, as a cloud backup prepares it.
inline fs::path make_snapshot(const fs::path& base, const ProjectFiles& files, const std::string& key_id,
                              const BackupKey& key) {
  fs::path project = base / "project";
  fs::path work = base / "work";
  write_file(project / ".zarn" / "config.toml", "# engine\n");
  for (const auto& [name, text] : files) write_file(project / name, text);
  fs::create_directories(work);
  auto made = encrypted_backup::create_encrypted_backup(project, work, key_id, key, nullptr, std::nullopt, {}, {});
  EXPECT_TRUE(made) << made.error();
  return work / ("Corvane-" + key_id);
}

// Stores a new entry beside any of that name, as a retried upload can.
inline std::string upload_chunk(const CloudLayout& layout, const std::string& id, const Bytes& bytes) {
  CloudPath prefix = cloud_path_push(chunks_folder_path(layout.key_id()), id.substr(0, 2));
  std::string folder = resolve_cloud_folder(layout, prefix, true).value().value();
  return layout.store().put_file_no_replace(folder, id, bytes).value().handle;
}

// Chunks first, then the previous "current" kept as "g-<its modified
// time>", then the new manifest, as an upload does; the metadata names the
// device and the project.
inline void upload_snapshot(const CloudLayout& layout, const BackupKey& key, const fs::path& snapshot,
                            const CloudPath& slot, std::string_view device_name, std::string_view project_name,
                            bool keep_generation = true) {
  for (const auto& file : fs::directory_iterator(snapshot / "chunks"))
    upload_chunk(layout, file.path().stem().string(), file_bytes(file.path()));
  if (keep_generation) {
    if (auto previous = find_oldest_child(layout, slot, "current").value()) {
      Bytes old = layout.store().get_file(previous->handle).value();
      ASSERT_TRUE(put_file_at_path(layout, slot, fmt::format("g-{}", previous->modified_ms.value_or(1)), old));
    }
  }
  ASSERT_TRUE(put_file_at_path(layout, slot, "current", file_bytes(snapshot / "manifest.enc")));
  ASSERT_TRUE(write_folder_meta(layout, *cloud_path_of(slot), {{"name", std::string(device_name)}}));
  ASSERT_TRUE(write_folder_meta(layout, slot, encode_cloud_project_name(key, project_name).value()));
}

// The identifiers a snapshot folder's manifest needs, as the snapshot
// format's own collector finds them: the oracle for the walk's results.
inline std::vector<std::string> expected_references(const fs::path& snapshot, const std::string& key_id,
                                                    const BackupKey& key) {
  encrypted_backup::DirectorySource source(snapshot);
  auto manifest = encrypted_backup::decode_backup_manifest(source.read_manifest().value(), key_id, key).value();
  auto ids = encrypted_backup::collect_manifest_references(manifest, source.chunk_source(), key).value();
  return {ids.begin(), ids.end()};
}

inline std::vector<std::string> snapshot_chunk_ids(const fs::path& snapshot) {
  std::vector<std::string> ids;
  for (const auto& file : fs::directory_iterator(snapshot / "chunks")) ids.push_back(file.path().stem().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads a backup back from the store, as a restore from the cloud would.
class StoreSnapshotSource final : public encrypted_backup::SnapshotSource {
 public:
  StoreSnapshotSource(const CloudLayout& layout, CloudPath slot) : layout_(layout), slot_(std::move(slot)) {}
  ErrorOr<Bytes> read(const std::string& id) override {
    auto prefix = TRY(chunk_shard_prefix(id));
    auto entry = TRY(find_oldest_child(layout_, cloud_path_push(chunks_folder_path(layout_.key_id()), prefix), id));
    if (!entry) return fail(codes::missing_backup_chunk, "backup chunk " + id + " is missing");
    return layout_.store().get_file(entry->handle);
  }
  ErrorOr<Bytes> read_manifest() override {
    auto entry = TRY(find_oldest_child(layout_, slot_, "current"));
    if (!entry) return fail_without_code("no current manifest");
    return layout_.store().get_file(entry->handle);
  }

 private:
  const CloudLayout& layout_;
  CloudPath slot_;
};

// Another device acting on the same store at the first download of the
// device under test: after its listings, before it reads any manifest.
class OtherDeviceAtFirstRead final : public ForwardingCloudStore {
 public:
  OtherDeviceAtFirstRead(CloudStore& inner, std::function<void()> act)
      : ForwardingCloudStore(inner), act_(std::move(act)) {}
  ErrorOr<Bytes> get_file(const std::string& handle) override {
    std::call_once(once_, act_);
    return ForwardingCloudStore::get_file(handle);
  }

 private:
  std::function<void()> act_;
  std::once_flag once_;
};

class MaintenanceFixture : public ::testing::Test {
 protected:
  std::string key_id{maintenance_key_id};
  BackupKey key = maintenance_key();
  TempDir dir;
  MemoryCloudStore store;
  FakeCloudClock clock{store.time()};
  CloudLayout layout{store, key_id, clock};
  std::vector<DeleteProgress> events;
  cloud_maintenance::ProgressSink sink = [this](const DeleteProgress& progress) { events.push_back(progress); };
  int snapshots = 0;

  fs::path snapshot(const ProjectFiles& files) {
    return make_snapshot(dir / fmt::format("snapshot-{}", snapshots++), files, key_id, key);
  }

  // A snapshot whose manifest is split into a shard, with one file long
  // enough to keep its chunk IDs in a chunk list.
  fs::path sharded_snapshot() {
    fs::path folder = dir / fmt::format("sharded-{}", snapshots++) / ("Corvane-" + key_id);
    fs::create_directories(folder / "chunks");
    encrypted_backup::FolderSink chunk_sink(folder, key, {});
    encrypted_backup::ChunkCounters counters;
    std::string text = "sharded content";
    std::string id =
        encrypted_backup::store_chunk(chunk_sink, key, encrypted_backup::as_bytes(text), nullptr, counters).value();
    encrypted_backup::ManifestBuilder builder;
    builder.memory_allowance = 1;
    EXPECT_TRUE(
        encrypted_backup::manifest_builder_add_file(builder, {.path = "a.txt", .length = text.size(), .chunks = {id}}));
    encrypted_backup::FileRecord long_file{
        .path = "long.bin", .length = text.size() * 1001, .chunks = std::vector<std::string>(1001, id)};
    EXPECT_TRUE(encrypted_backup::manifest_builder_add_file(builder, long_file));
    encrypted_backup::ChunkStoreContext context{key_id, &key, &chunk_sink, {}, nullptr, &counters};
    auto content = encrypted_backup::manifest_builder_finish(std::move(builder), context);
    EXPECT_TRUE(content) << content.error();
    auto manifest = encrypted_backup::build_manifest(std::move(*content), key_id);
    EXPECT_FALSE(manifest.shards.empty());
    auto sealed = encrypted_backup::serialize_backup_manifest(manifest, std::nullopt, key).value();
    std::ofstream(folder / "manifest.enc", std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    return folder;
  }

  CloudPath prefix_path(std::string_view id) const {
    return cloud_path_push(chunks_folder_path(key_id), std::string(id.substr(0, 2)));
  }

  void upload(const fs::path& snapshot, const Slot& slot, std::string_view device_name = "Mac",
              std::string_view project_name = "Illustrations", bool keep_generation = true) {
    upload_snapshot(layout, key, snapshot, slot.path(), device_name, project_name, keep_generation);
  }

  std::string upload_chunk(const std::string& id, const Bytes& bytes) {
    return testkit::upload_chunk(layout, id, bytes);
  }

  static constexpr Slot mac_slot{device_a, project_1};
  static constexpr Slot copy_slot{device_a, project_1, 2};
  static constexpr Slot pc_slot{device_b, project_2};
  static constexpr Slot sharded_slot{device_b, project_3};

  struct Scenario {
    fs::path first, second, copy, other, sharded, leftover;
  };

  // Two devices: "Mac" with a slot holding a current manifest and one
  // generation and a second copy slot; "PC" with a backup of the same files
  // as the Mac's current one and a sharded backup. A failed run left the
  // chunks of a snapshot whose manifest never arrived.
  Scenario build_scenario() {
    Scenario made;
    made.first = snapshot({{"a.txt", "alpha"}});
    upload(made.first, mac_slot);
    made.second = snapshot({{"a.txt", "alpha two"}});
    upload(made.second, mac_slot);
    made.copy = snapshot({{"b.txt", "beta"}});
    upload(made.copy, copy_slot);
    made.other = snapshot({{"a.txt", "alpha two"}});
    upload(made.other, pc_slot, "PC", "Notes");
    made.sharded = sharded_snapshot();
    upload(made.sharded, sharded_slot, "PC", "Large");
    made.leftover = snapshot({{"x.txt", "left behind"}});
    for (const std::string& id : snapshot_chunk_ids(made.leftover))
      upload_chunk(id, file_bytes(made.leftover / "chunks" / (id + ".bin")));
    return made;
  }

  // Every stored copy of the chunk goes.
  void remove_chunk(const std::string& id) {
    while (auto entry = find_oldest_child(layout, prefix_path(id), id).value()) store.remove(entry->handle);
  }

  std::vector<std::string> references(const fs::path& snapshot) const {
    return expected_references(snapshot, key_id, key);
  }

  std::uint64_t stored_size(const std::string& id) { return store.object(chunk_handle(id)).value().bytes.size(); }
  std::uint64_t stored_size(const std::vector<std::string>& ids) {
    std::uint64_t sum = 0;
    for (const std::string& id : ids) sum += stored_size(id);
    return sum;
  }

  // The handle of the (one) stored object of that chunk.
  std::string chunk_handle(const std::string& id) {
    return find_oldest_child(layout, prefix_path(id), id).value().value().handle;
  }

  // The slot's generation with the smallest number, as pruning picks it.
  CloudEntry oldest_generation(const Slot& slot) {
    std::optional<CloudEntry> oldest;
    // Held here: a range over the listing's value() would outlive the listing.
    auto listing = list_folder_at_path(layout, slot.path());
    for (const CloudEntry& entry : listing.value()) {
      auto number = parse_generation_name(entry.name);
      if (number && (!oldest || *number < *parse_generation_name(oldest->name))) oldest = entry;
    }
    EXPECT_TRUE(oldest) << "no generation";
    return oldest.value_or(CloudEntry{});
  }

  std::string manifest_id(const Slot& slot, std::string_view object = "current") const {
    return join_cloud_path(slot.path(), object);
  }

  std::vector<std::string> event_steps() const {
    std::vector<std::string> steps;
    for (const DeleteProgress& e : events)
      steps.push_back(fmt::format("{}/{}/{}/{}{}", e.phase, e.current.value_or("-"), e.completed, e.total,
                                  e.finished ? "/end" : ""));
    return steps;
  }
};

}  // namespace corvane::testkit
