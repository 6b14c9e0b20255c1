// Storage usage of a key folder.

#include <gtest/gtest.h>

#include "cloud_maintenance/reference_walk.hpp"
#include "cloud_maintenance/usage.hpp"
#include "cloud_maintenance_fixture.hpp"

using namespace corvane;
using namespace corvane::cloud_maintenance;
using namespace corvane::testkit;

namespace {

// Checks the figures that compute_cloud_usage gives for a key folder against sizes worked out
// separately from the snapshots and the chunk listing. Each backup's referenced bytes split into a
// part it shares with other backups and a part only it needs, and chunks that no backup names are
// counted apart. The same run also writes totals into the folder metadata, which the tests read
// back through the layout. The cache lives in each test, so a second run with it shows what need
// not be downloaded again.
class MaintenanceUsage : public MaintenanceFixture {
 protected:
  const BackupUsage& backup_named(const CloudUsage& usage, std::string_view folder, std::uint32_t copy = 0,
                                  std::string_view device = "") {
    // Copy 0 is meant unless another is given, and the device is compared only when named, so a
    // caller has to add it where two devices use the same folder name.
    for (const BackupUsage& backup : usage.backups)
      if (backup.folder == folder && backup.copy == copy && (device.empty() || backup.device_name == device))
        return backup;
    ADD_FAILURE() << "no backup " << folder;
    // Static, so that the returned reference stays valid after a failed search.
    static BackupUsage none;
    return none;
  }
  CloudProps meta(const CloudPath& path) { return read_meta_at_path(layout, path).value(); }
};

TEST_F(MaintenanceUsage, FiguresFollowWhatEachBackupReferences) {
  Scenario made = build_scenario();
  auto first = references(made.first), second = references(made.second), copy = references(made.copy);
  auto sharded = references(made.sharded), leftover = snapshot_chunk_ids(made.leftover);
  ASSERT_EQ(references(made.other), second);  // the same files give the same chunks
  // The two Mac backups must have no chunk in common; otherwise the shared, exclusive and history
  // sizes below could not be told apart by snapshot.
  for (const std::string& id : first) ASSERT_FALSE(std::count(second.begin(), second.end(), id));

  RefCache cache;
  CloudUsage usage = compute_cloud_usage(layout, key, sink, cache).value();
  auto index = list_chunk_index(layout, nullptr, "verifying").value();
  std::uint64_t all_chunks = 0;
  for (const auto& [id, entry] : index.objects) all_chunks += *entry.size;
  EXPECT_EQ(usage.chunk_bytes, all_chunks);
  // Besides the chunk objects there are five manifests: one "current" in each of four slots and
  // one kept generation.
  EXPECT_EQ(usage.file_count, index.objects.size() + 5);
  EXPECT_EQ(usage.total_bytes, usage.chunk_bytes + usage.manifest_bytes);
  EXPECT_EQ(usage.unreferenced_count, leftover.size());
  EXPECT_EQ(usage.unreferenced_bytes, stored_size(leftover));
  ASSERT_EQ(usage.backups.size(), 4u);

  const BackupUsage& mac = backup_named(usage, "Illustrations", 0);
  EXPECT_EQ(mac.device_name, "Mac");
  EXPECT_EQ(mac.generations, 1u);
  // The Mac slot needs the chunks of both its backups. Those of the second are also used by the
  // PC's Notes, so they are shared; those of the first are needed by its older generation alone,
  // so they are both exclusive and history.
  EXPECT_EQ(mac.referenced_bytes, stored_size(first) + stored_size(second));
  EXPECT_EQ(mac.shared_bytes, stored_size(second));
  EXPECT_EQ(mac.exclusive_bytes, stored_size(first));
  EXPECT_EQ(mac.history_bytes, stored_size(first));
  const BackupUsage& pc = backup_named(usage, "Notes");
  EXPECT_EQ(pc.shared_bytes, stored_size(second));
  EXPECT_EQ(pc.exclusive_bytes, 0u);
  const BackupUsage& other_copy = backup_named(usage, "Illustrations", 2);
  EXPECT_EQ(other_copy.exclusive_bytes, stored_size(copy));
  EXPECT_EQ(other_copy.history_bytes, 0u);
  const BackupUsage& large = backup_named(usage, "Large");
  EXPECT_EQ(large.exclusive_bytes, stored_size(sharded));
  for (const BackupUsage& backup : usage.backups) {
    EXPECT_FALSE(backup.incomplete);
    EXPECT_EQ(backup.missing_chunks, 0u);
    EXPECT_EQ(backup.referenced_bytes, backup.exclusive_bytes + backup.shared_bytes);
  }
  // Backups come with the largest exclusive size first, which is the space that removing one would
  // free.
  for (std::size_t i = 1; i < usage.backups.size(); ++i)
    EXPECT_GE(usage.backups[i - 1].exclusive_bytes, usage.backups[i].exclusive_bytes);

  EXPECT_EQ(meta(mac_slot.path()).at("logical_bytes"), std::to_string(mac.referenced_bytes));
  EXPECT_EQ(meta(key_folder_path(key_id)).at("chunk_bytes"), std::to_string(all_chunks));

  // The second run downloads no manifest and answers the same.
  int downloads = store.calls("get_file");
  CloudUsage again = compute_cloud_usage(layout, key, sink, cache).value();
  EXPECT_EQ(store.calls("get_file"), downloads);
  EXPECT_EQ(to_json_value(again), to_json_value(usage));
}

TEST_F(MaintenanceUsage, AnUnreadableGenerationMakesItsBackupIncomplete) {
  Scenario made = build_scenario();
  std::string folder = resolve_cloud_folder(layout, mac_slot.path(), false).value().value();
  auto generation = store.children_of(folder);
  auto g = std::find_if(generation.begin(), generation.end(),
                        [](const MemoryObject& o) { return o.name.starts_with("g-"); });
  ASSERT_NE(g, generation.end());
  // Written under the generation's own name, so the slot still lists it but its content no longer
  // opens as a manifest.
  ASSERT_TRUE(store.put_file(folder, g->name, std::nullopt, Bytes(80, 1)));
  RefCache cache;
  CloudUsage usage = compute_cloud_usage(layout, key, sink, cache).value();
  // The unreadable generation may need any of the seemingly unused chunks, so the figure is
  // unknown and is not given as zero.
  EXPECT_EQ(usage.unreferenced_bytes, std::nullopt);
  EXPECT_EQ(usage.unreferenced_count, std::nullopt);
  const BackupUsage& mac = backup_named(usage, "Illustrations", 0);
  EXPECT_TRUE(mac.incomplete);
  EXPECT_EQ(mac.referenced_bytes, stored_size(references(made.second)));
  // A size that leaves out a generation is not recorded; the PC's backup is complete and still
  // gets its figure.
  EXPECT_FALSE(meta(mac_slot.path()).contains("logical_bytes"));
  EXPECT_TRUE(meta(pc_slot.path()).contains("logical_bytes"));
}

TEST_F(MaintenanceUsage, AnEmptyKeyFolderAndOrderingOfEqualBackups) {
  RefCache cache;
  CloudUsage empty = compute_cloud_usage(layout, key, sink, cache).value();
  EXPECT_EQ(to_json_value(empty), nlohmann::json({{"total_bytes", 0},
                                                  {"file_count", 0},
                                                  {"manifest_bytes", 0},
                                                  {"chunk_bytes", 0},
                                                  {"unreferenced_bytes", 0},
                                                  {"unreferenced_count", 0},
                                                  {"backups", nlohmann::json::array()}}));
  // Even an empty key folder reports a start and an end, both as 0 of 0.
  EXPECT_EQ(event_steps(), (std::vector<std::string>{"verifying/manifests/0/0", "verifying/manifests/0/0"}));
  EXPECT_EQ(read_meta_at_path(layout, key_folder_path(key_id)).value().at("chunk_bytes"), "0");

  // The same files in four slots: every object is shared, so order falls to
  // folder, device and copy.
  fs::path same = snapshot({{"a.txt", "same"}});
  upload(same, Slot{device_b, project_2}, "B", "Same");
  upload(same, Slot{device_a, project_2, 3}, "A", "Same");
  upload(same, Slot{device_a, project_2}, "A", "Same");
  upload(same, Slot{device_a, project_1}, "A", "Other");
  events.clear();
  CloudUsage usage = compute_cloud_usage(layout, key, sink, cache).value();
  std::vector<std::string> order;
  for (const BackupUsage& backup : usage.backups)
    order.push_back(fmt::format("{}/{}/{}", backup.folder, backup.device_name, backup.copy));
  // With an exclusive size of 0 everywhere, "Other" comes before "Same", then device A before B,
  // then copy 0 before 3.
  EXPECT_EQ(order, (std::vector<std::string>{"Other/A/0", "Same/A/0", "Same/A/3", "Same/B/0"}));
  auto steps = event_steps();
  // The chunk area is listed once for the whole run, not once for each of the four backups.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), std::string("verifying/chunks-list/0/256")), 1);
}

TEST_F(MaintenanceUsage, AChunkMissingFromTheStorageCountsOncePerBackup) {
  fs::path made = snapshot({{"a.txt", "alpha"}});
  upload(made, mac_slot);
  upload(made, pc_slot, "PC", "Notes");
  auto ids = references(made);
  // Both slots hold the same snapshot, so a single lost object is reported by each of them.
  remove_chunk(ids.front());
  // An unreferenced object whose size the store does not tell: it adds one to the count and
  // nothing to the bytes.
  store.hide_size(upload_chunk(std::string(64, 'e'), Bytes(40, 0)));
  RefCache cache;
  CloudUsage usage = compute_cloud_usage(layout, key, sink, cache).value();
  for (const BackupUsage& backup : usage.backups) EXPECT_EQ(backup.missing_chunks, 1u);
  EXPECT_EQ(usage.unreferenced_count, 1u);
  EXPECT_EQ(usage.unreferenced_bytes, 0u);
}

}  // namespace
