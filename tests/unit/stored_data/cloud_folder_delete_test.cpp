// Deleting key, device and project folders under the exclusive cloud lock,
// and the revocation records that stop a deleted key or device from backing
// up again, on the in-memory store.

#include "cloud_memory_store.hpp"
#include "stored_data/cloud_folder_delete.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

using namespace corvane;
using testkit::FakeCloudClock;
using testkit::MemoryCloudStore;

namespace {

const std::string key_a = "0123456789abcdef0123456789abcdef";
const std::string key_b(32, 'c');
const std::string device_a(32, 'a');
const std::string device_b(32, 'b');
const std::string project(32, 'e');

struct FolderDeleteTest : ::testing::Test {
  MemoryCloudStore store;
  // 2024-05-01T07:08:09.010Z once the lock's settle wait of 2 s is over.
  FakeCloudClock clock{1'714'547'287'010};
  DeviceIdentity me{.device_id = device_a, .name = "Studio | Mac"};

  // Resolves (creating) a layout path on a fresh layout, as another device would.
  std::string folder(const std::string& key, const CloudPath& path) {
    CloudLayout layout = new_cloud_layout(store, key, clock);
    return resolve_cloud_folder(layout, path, true).value().value();
  }
  std::optional<std::string> existing(const std::string& key, const CloudPath& path) {
    CloudLayout layout = new_cloud_layout(store, key, clock);
    return resolve_cloud_folder(layout, path, false).value();
  }
  std::vector<testkit::MemoryObject> revoked() { return store.children_of(folder(key_a, revoked_folder_path())); }
  std::vector<testkit::MemoryObject> locks(const std::string& key) {
    return store.children_of(folder(key, locks_folder_path(key)));
  }
  // A key folder holding one device with two projects and a few objects.
  void fill(const std::string& key, const std::string& device) {
    std::string p1 = folder(key, project_folder_path(key, device, project, 0));
    std::string p2 = folder(key, project_folder_path(key, device, project, 1));
    store.add(p1, "current", false, Bytes{1, 2});
    store.add(p2, "g-1", false, Bytes{3});
    store.add(folder(key, chunks_folder_path(key)), "ab", true);
  }
  ErrorOr<void> remove(const CloudPath& path, const std::optional<std::string>& backup_id = key_a) {
    return acquire_cloud_lock(store, me, backup_id, path, clock);
  }
};

TEST(FolderDeletionScope, OnlyKeyDeviceAndProjectFoldersCanBeDeleted) {
  const std::string k = "k-" + key_a;
  const std::string d = "d-" + device_a;
  const std::string p = "p-" + project;
  EXPECT_EQ(folder_deletion_scope({"keys", k}).value(), DeletionScope::Key);
  EXPECT_EQ(folder_deletion_scope({"keys", k, "devices", d}).value(), DeletionScope::Device);
  EXPECT_EQ(folder_deletion_scope({"keys", k, "devices", d, p + "x2"}).value(), DeletionScope::Project);
  const std::vector<CloudPath> refused = {
      {}, {"keys"}, {"revoked"}, {"revoked", "d-" + device_a}, {"keys", k, "locks"}, {"keys", k, "devices"},
      {"keys", k, "chunks", "ab"}, {"keys", k, "devices", d, p, "g-1"}, {"keys", "k-" + std::string(32, 'A')},
      {"keys", k, "devices", d, p + "x0"}};
  for (const CloudPath& path : refused) {
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) joined += (i ? "/" : "") + path[i];
    EXPECT_EQ(testkit::error_of(folder_deletion_scope(path)), "invalidCloudPath::" + joined);
  }
}

TEST(FolderDeletionScope, RevocationRecordsCarryTimeAndDeletingDevice) {
  DeviceIdentity device{.device_id = device_b, .name = "Laptop"};
  CloudProps props = revocation_props(1'714'547'289'010, device);
  EXPECT_EQ(props, (CloudProps{{"kind", "revoked"},
                               {"revoked_at", "2024-05-01T07:08:09.010Z"},
                               {"revoked_by", device_b},
                               {"revoked_by_name", "Laptop"}}));
  EXPECT_TRUE(backup_id_matches_key(std::string("0123456789ABCDEF0123456789abcdef"), key_a));
  EXPECT_FALSE(backup_id_matches_key(std::nullopt, key_a));
  EXPECT_FALSE(backup_id_matches_key(key_a + "0", key_a));
}

TEST_F(FolderDeleteTest, RefusalsComeBeforeAnyStorageCall) {
  const CloudPath device_path = device_folder_path(key_b, device_a);
  EXPECT_EQ(testkit::error_of(remove(device_path)), key_unavailable_for_delete_error);
  EXPECT_EQ(testkit::error_of(remove(project_folder_path(key_a, device_a, project, 0), std::nullopt)),
            key_unavailable_for_delete_error);
  EXPECT_EQ(testkit::error_of(remove({"keys", "k-" + key_a, "locks"})), "invalidCloudPath::keys/k-" + key_a + "/locks");
  EXPECT_EQ(testkit::error_of(remove(revoked_folder_path())), "invalidCloudPath::revoked");
  EXPECT_EQ(store.total_calls(), 0);
}

TEST_F(FolderDeleteTest, AKeyFolderGoesWithEverythingAndLeavesARecord) {
  fill(key_a, device_b);
  fill(key_b, device_b);
  // Neither the managed key nor any key file is needed for a whole key.
  ASSERT_TRUE(remove(key_folder_path(key_a), std::nullopt));
  EXPECT_FALSE(existing(key_a, key_folder_path(key_a)));
  EXPECT_TRUE(existing(key_b, project_folder_path(key_b, device_b, project, 0)));

  auto records = revoked();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "k-" + key_a);
  EXPECT_FALSE(records[0].is_folder);
  EXPECT_TRUE(records[0].bytes.empty());
  EXPECT_EQ(records[0].props, revocation_props(clock.wall_ms(), me));
  EXPECT_EQ(records[0].props->at("revoked_at"), "2024-05-01T07:08:09.010Z");

  // Every device backing up with that key is now refused.
  CloudLayout later = new_cloud_layout(store, key_a, clock);
  auto found = find_revocation(later, device_b).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "k-" + key_a);
}

TEST_F(FolderDeleteTest, ADeviceRecordRevokesThatDeviceUnderEveryKey) {
  fill(key_a, device_b);
  fill(key_a, device_a);
  ASSERT_TRUE(remove(device_folder_path(key_a, device_b)));
  EXPECT_FALSE(existing(key_a, device_folder_path(key_a, device_b)));
  EXPECT_TRUE(existing(key_a, project_folder_path(key_a, device_a, project, 1)));
  EXPECT_TRUE(locks(key_a).empty()) << "the exclusive lock object is released";
  ASSERT_EQ(revoked().size(), 1u);
  EXPECT_EQ(revoked()[0].name, "d-" + device_b);

  // The deleted device's next backup, under another key, never reaches its body.
  DeviceIdentity other{.device_id = device_b, .name = "Laptop"};
  bool ran = false;
  auto backup = acquire_cloud_lock_and_run_2(
      store, key_b, other,
      [&](const CloudLayout&, const CloudLockHold&) -> ErrorOr<void> {
        ran = true;
        return {};
      },
      clock);
  // The bar inside the deleting device's name must not split the fields.
  EXPECT_EQ(testkit::error_of(backup), "deviceRevoked::d-" + device_b + "|Studio   Mac|2024-05-01T07:08:09.010Z");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(locks(key_b).empty());
}

TEST_F(FolderDeleteTest, AProjectFolderGoesWithoutARecord) {
  fill(key_a, device_b);
  ASSERT_TRUE(remove(project_folder_path(key_a, device_b, project, 1)));
  EXPECT_FALSE(existing(key_a, project_folder_path(key_a, device_b, project, 1)));
  EXPECT_TRUE(existing(key_a, project_folder_path(key_a, device_b, project, 0)));
  EXPECT_TRUE(revoked().empty());
}

TEST_F(FolderDeleteTest, MissingFoldersAreSuccessWithoutRecord) {
  ASSERT_TRUE(remove(device_folder_path(key_a, device_b)));
  EXPECT_TRUE(revoked().empty());
  // The lock's own folders stay behind, empty.
  EXPECT_TRUE(existing(key_a, locks_folder_path(key_a)));
  EXPECT_TRUE(locks(key_a).empty());

  // A missing key folder is made by the lock itself, so it is revoked and deleted.
  ASSERT_TRUE(remove(key_folder_path(key_b)));
  EXPECT_FALSE(existing(key_b, key_folder_path(key_b)));
  ASSERT_EQ(revoked().size(), 1u);
  EXPECT_EQ(revoked()[0].name, "k-" + key_b);
}

TEST_F(FolderDeleteTest, AnyLiveLockOfAnotherDeviceBlocksTheDeletion) {
  fill(key_a, device_b);
  // Dated by the store, as a store dates what it is sent.
  store.add(folder(key_a, locks_folder_path(key_a)), "shared-" + device_b + "-0011223344556677", false, {},
            store.time(), store.time());
  EXPECT_EQ(testkit::error_of(remove(device_folder_path(key_a, device_b))), cloud_busy_error);
  EXPECT_TRUE(existing(key_a, device_folder_path(key_a, device_b)));
  EXPECT_TRUE(store.children_of(folder(key_a, revoked_folder_path())).empty());
  EXPECT_EQ(locks(key_a).size(), 1u);
}

TEST_F(FolderDeleteTest, StoreFailuresKeepTheFolderOrTheRecordAsTheyWere) {
  fill(key_a, device_b);
  // The record upload after the lock's own upload fails: nothing is deleted.
  store.fail_call("put_file", 2, "cloudServerError::503");
  EXPECT_EQ(testkit::error_of(remove(device_folder_path(key_a, device_b))), "cloudServerError::503");
  EXPECT_TRUE(existing(key_a, device_folder_path(key_a, device_b)));
  EXPECT_TRUE(revoked().empty());
  EXPECT_TRUE(locks(key_a).empty());

  // The folder's deletion fails (the first delete call): the record stays.
  store.fail_call("delete", 1, "http request failed: reset");
  EXPECT_EQ(testkit::error_of(remove(device_folder_path(key_a, device_b))), "http request failed: reset");
  EXPECT_TRUE(existing(key_a, device_folder_path(key_a, device_b)));
  ASSERT_EQ(revoked().size(), 1u);
  EXPECT_TRUE(locks(key_a).empty()) << "the lock is still released";
}

TEST_F(FolderDeleteTest, AKeyFoldersDeletionTakesItsLockObjectAlong) {
  fill(key_a, device_b);
  int deletes_before = store.calls("delete");
  ASSERT_TRUE(remove(key_folder_path(key_a)));
  // The folder's deletion and the release that finds nothing left to delete.
  EXPECT_EQ(store.calls("delete") - deletes_before, 2);
}

}  // namespace
