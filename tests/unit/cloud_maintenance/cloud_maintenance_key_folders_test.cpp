// Key-folder measurement and the key migration status.

#include <gtest/gtest.h>
#include "error_of.hpp"

#include "cloud_maintenance/key_folders.hpp"
#include "cloud_maintenance_fixture.hpp"

using namespace corvane;
using namespace corvane::cloud_maintenance;
using namespace corvane::testkit;

namespace {

// Checks the measurement of a key's folder and the comparison of two keys' backups on an in-memory
// store, where calls can be counted and made to fail. The measurement goes through a CloudLayout
// and reports its steps to the fixture's sink, whose events the tests clear before a run they want
// to examine. The migration status takes two steps: key_backup_status lists the backups of one
// key, and key_migration_status compares two such lists.
class MaintenanceKeyFolders : public MaintenanceFixture {};

TEST_F(MaintenanceKeyFolders, BackupIdsThatNameNoKeyFolderAreRefused) {
  std::string id(32, 'a');
  EXPECT_TRUE(check_key_folder_id(id));
  EXPECT_TRUE(check_key_folder_id("0123456789ABCDEF0123456789ABCDEF"));
  // "k-" with thirty digits has the right length of 32, so it must be refused for its characters
  // and not its length.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", "k-" + id.substr(2),
                          "k-" + id, std::string()})
    EXPECT_EQ(error_of(check_key_folder_id(bad)), invalid_backup_id_error) << bad;
}

TEST_F(MaintenanceKeyFolders, MeasurementCountsListedObjectsWithoutDownloading) {
  build_scenario();
  events.clear();
  // Taken after the scenario is built, because uploading over an existing "current" downloads it
  // too.
  int downloads = store.calls("get_file");
  KeyFolderMeasurement measured = measure_key_folder(layout, sink).value();
  EXPECT_EQ(store.calls("get_file"), downloads);
  // The Mac's slot has a current manifest and one generation; the copy slot, the PC's slot and the
  // sharded slot have one each: 2 + 3 = 5.
  EXPECT_EQ(measured.manifest_count, 5u);
  EXPECT_GT(measured.manifest_bytes, 0u);
  EXPECT_GT(measured.chunk_count, 0u);
  auto steps = event_steps();
  // An opening and a closing event with 256 between them, as many as there are prefixes of two hex
  // digits.
  EXPECT_EQ(steps.size(), 258u);
  EXPECT_EQ(steps.front(), "verifying/manifests/0/0");
  EXPECT_EQ(steps.back(), "verifying/done/0/0/end");

  // The same digits in capitals lead to the same folder, and a null sink is accepted.
  CloudLayout upper(store, "0123456789ABCDEF0123456789ABCDEF", clock);
  EXPECT_EQ(measure_key_folder(upper, nullptr).value(), measured);
}

TEST_F(MaintenanceKeyFolders, AFolderWithoutChunkAreaAndAFailedListing) {
  upload(snapshot({{"a.txt", "alpha"}}), mac_slot);
  store.remove(resolve_cloud_folder(layout, chunks_folder_path(key_id), false).value().value());
  CloudLayout fresh(store, key_id, clock);
  KeyFolderMeasurement measured = measure_key_folder(fresh, sink).value();
  EXPECT_EQ(measured.chunk_bytes, 0u);
  EXPECT_EQ(measured.chunk_count, 0u);
  EXPECT_EQ(measured.manifest_count, 1u);
  EXPECT_EQ(event_steps(), (std::vector<std::string>{"verifying/manifests/0/0", "verifying/done/0/0/end"}));

  events.clear();
  store.fail_call("list_children", 1, "cloudServerError::503");
  CloudLayout again(store, key_id, clock);
  EXPECT_EQ(error_of(measure_key_folder(again, sink)), "cloudServerError::503");
  // A failed run still sends its closing event, with the error in it, so whoever shows the
  // progress learns that it ended.
  EXPECT_EQ(
      events.back(),
      (DeleteProgress{.phase = "verifying", .current = "done", .finished = true, .error = "cloudServerError::503"}));
}

TEST_F(MaintenanceKeyFolders, OnlyACurrentManifestOfAPossibleSizeCountsAsBackedUp) {
  std::string old_key(32, 'c');
  CloudLayout examined(store, old_key, clock);
  Bytes manifest(100, 1);
  // Without a size the slot gets its folder and device name but no "current" manifest.
  auto put = [&](const CloudLayout& where, std::string_view device, std::string_view name, std::string_view project,
                 std::uint32_t copy, std::optional<std::size_t> current) {
    CloudPath path = project_folder_path(where.key_id(), device, project, copy);
    ASSERT_TRUE(resolve_cloud_folder(where, path, true));
    ASSERT_TRUE(write_folder_meta(where, *cloud_path_of(path), {{"name", std::string(name)}}));
    if (current) ASSERT_TRUE(put_file_at_path(where, path, "current", Bytes(*current, 1)));
  };
  put(examined, device_a, "Mac", project_1, 0, 100);
  put(examined, device_a, "Mac", project_1, 2, 100);
  put(examined, device_a, "Mac", project_2, 0, 100);
  put(examined, device_b, "", project_3, 0, 100);
  put(examined, device_b, "", "44444444444444444444444444444444", 0, std::nullopt);
  put(layout, device_a, "Mac", project_1, 3, 100);
  put(layout, device_a, "Mac", project_2, 0, std::nullopt);
  put(layout, device_b, "", project_3, 0, 27);

  auto examined_status = key_backup_status(examined).value();
  // The two copies of project_1 count once, and the project without a manifest is left out: 3
  // remain.
  EXPECT_EQ(examined_status.size(), 3u);
  KeyMigrationStatus status = key_migration_status(examined_status, key_backup_status(layout).value());
  // Copy 3 is enough to cover project_1. Project_2 has a folder but no manifest, and the 27 bytes
  // of project_3 are too few for one, so both are missing; an empty device name drops the
  // brackets.
  EXPECT_EQ(status, (KeyMigrationStatus{3, 1, {"22222222 (Mac)", "33333333"}}));

  CloudLayout nowhere(store, std::string(32, 'd'), clock);
  EXPECT_EQ(key_migration_status(key_backup_status(nowhere).value(), key_backup_status(layout).value()),
            (KeyMigrationStatus{}));
}

}  // namespace
