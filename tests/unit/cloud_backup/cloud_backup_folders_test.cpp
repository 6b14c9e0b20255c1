// Listing the cloud backups of every device under the current key, and
// deleting one generation or a whole backup under the exclusive lock, on
// the in-memory store; the stored-data browser's manifest deletion goes the
// same way.

#include "cloud_backup/backup_folders.hpp"
#include "cloud_backup_store_fixture.hpp"
#include "cloud_memory_store.hpp"
#include "stored_data/cloud_folder_delete.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

using namespace corvane;
using namespace corvane::cloud_backup;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

// The listing and the delete calls work on this key. Its folder on the store is k- followed by
// these 32 characters.
const std::string key_id = "0123456789abcdef0123456789abcdef";
const std::string device_a(32, 'a');
const std::string device_b(32, 'b');
const std::string repo_1 = "0123abcd" + std::string(24, '1');
const std::string repo_2 = "ffff0000" + std::string(24, '2');

BackupKey test_key() {
  BackupKey key;
  key.fill(3);
  return key;
}

// Each test gets its own in-memory store and fake clock, so nothing one test writes can be listed
// by another. This device is device_a, and backups under device_b stand for another machine's.
struct FoldersTest : ::testing::Test {
  MemoryCloudStore store;
  FakeCloudClock clock;
  BackupKey key = test_key();
  DeviceIdentity me{.device_id = device_a, .name = "Studio"};
  LockOptions options{.settle_delay = std::chrono::milliseconds(1)};

  // Makes a new layout on every call, so a check after a deletion looks at the store itself and
  // not at anything an earlier layout object has kept.
  CloudLayout layout() { return new_cloud_layout(store, key_id, clock); }
  // Creates the folders on the way because of the true argument. The outer value() unwraps the
  // error result, the inner one the optional handle, which is empty only when a lookup without
  // creation finds nothing.
  std::string folder(const CloudPath& path) { return resolve_cloud_folder(layout(), path, true).value().value(); }
  // A slot with objects of these names, modified at the given times.
  void slot(const std::string& device, const std::string& device_name, const std::string& project_folder,
            const std::string& name, const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& objects) {
    CloudPath devices = devices_folder_path(key_id);
    CloudPath path = cloud_path_push(cloud_path_push(devices, "d-" + device), project_folder);
    std::string handle = folder(path);
    // The content is a single byte, not a manifest. The listing therefore has to get its entries
    // from names, times and metadata without decoding the objects.
    for (const auto& [object, modified] : objects) store.add(handle, object, false, Bytes{1}, modified, modified);
    // ASSERT in a helper leaves only the helper, so after a failure here the calling test still
    // runs on with a half-built slot.
    ASSERT_TRUE(write_folder_meta(layout(), cloud_path_push(devices, "d-" + device), {{"name", device_name}}));
    // Only a project folder name that parses gets metadata with the project name. A malformed
    // folder such as p-…x0 keeps its objects but has no name to show.
    if (auto parsed = parse_project_folder_id(project_folder))
      update_cloud_backup_metadata(layout(), device_name, path, name, key, 0, 0);
  }
  // Builds the path-like text that the listing hands out as manifest_id and that
  // delete_cloud_backup takes back, so both directions are held to one format.
  std::string reference(const std::string& device, const std::string& project_folder, std::string_view object) {
    return fmt::format("keys/k-{}/devices/d-{}/{}/{}", key_id, device, project_folder, object);
  }
};

// The device asking comes first, then names, copies and objects are ordered below it. Slots are
// written in another order, with Laptop first, so the order cannot come from the store.
TEST_F(FoldersTest, EveryDevicesBackupsInDisplayOrder) {
  slot(device_b, "Laptop", "p-" + repo_1, "Book", {{"current", 5}, {"g-3", 3}, {"g-10", 10}});
  slot(device_a, "Studio", "p-" + repo_1, "Book", {{"current", 7}});
  slot(device_a, "Studio", "p-" + repo_1 + "x2", "Book", {{"current", std::nullopt}});
  slot(device_a, "Studio", "p-" + repo_2, "Album", {{"current", 0}, {"g-x", 1}, {"g-1.bak", 1}, {"_meta2", 1}});
  // Passed over: wrong names of devices, projects and objects.
  slot(device_a, "Studio", "p-" + repo_1 + "x0", "Bad", {{"current", 1}});
  // One character short of the 32 a repository id has. The next two cases have the right length
  // but upper-case letters, which are not accepted either.
  slot(device_a, "Studio", "p-" + std::string(31, '1'), "Bad", {{"current", 1}});
  slot(device_a, "Studio", "p-0123ABCD" + std::string(24, '1'), "Bad", {{"current", 1}});
  slot(std::string(32, 'C'), "Upper", "p-" + repo_1, "Bad", {{"current", 1}});
  // This makes a folder named current beside the object of that name in the Album slot. Album
  // still appears once below, so folders are not taken for manifests.
  folder(cloud_path_push(project_folder_path(key_id, device_a, repo_2, 0), "current"));

  auto entries = list_cloud_backups(store, key, key_id, device_a, clock).value();
  std::vector<std::string> order;
  for (const CloudBackupEntry& entry : entries)
    order.push_back(fmt::format("{}|{}|{}|{}", entry.name, entry.device_name, entry.copy,
                                entry.manifest_id.substr(entry.manifest_id.rfind('/') + 1)));
  // Within one slot current leads even when a generation has a later time: Laptop's current was
  // modified at 5 and its g-10 at 10, yet g-10 follows. Generations then go from the highest
  // number down, 10 before 3.
  EXPECT_EQ(order, (std::vector<std::string>{"Album|Studio|0|current", "Book|Studio|0|current", "Book|Studio|2|current",
                                             "Book|Laptop|0|current", "Book|Laptop|0|g-10", "Book|Laptop|0|g-3"}));

  const CloudBackupEntry& album = entries[0];
  EXPECT_EQ(album.manifest_id, reference(device_a, "p-" + repo_2, "current"));
  EXPECT_EQ(album.backup_id, key_id);
  // A modified time of 0 is a real time and gives the epoch. Only a missing time, as on copy 2 of
  // Book, leaves the field empty.
  EXPECT_EQ(album.modified_time, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(album.generation, std::nullopt);
  EXPECT_EQ(album.repository_id, repo_2);
  EXPECT_EQ(album.device_id, device_a);
  EXPECT_TRUE(album.this_device);
  EXPECT_EQ(entries[2].modified_time, std::nullopt);
  EXPECT_EQ(entries[4].generation, 10u);
  EXPECT_FALSE(entries[4].this_device);
  // The comparison is on the dumped text, so it fixes the order of the fields as well as their
  // values. The 10 ms given to g-10 become .010Z.
  EXPECT_EQ(to_json(entries[4]).dump(),
            fmt::format(R"({{"name":"Book","manifest_id":"{}","backup_id":"{}","modified_time":"1970-01-01T00:00:00.010Z",)"
                        R"("generation":10,"repository_id":"{}","copy":0,"device_id":"{}","device_name":"Laptop","this_device":false}})",
                        reference(device_b, "p-" + repo_1, "g-10"), key_id, repo_1, device_b));

  // Without the key every name falls back to the repository id.
  auto nameless = list_cloud_backups(store, std::nullopt, key_id, device_a, clock).value();
  // Losing the names must not lose entries: the same backups are listed, and 0123abcd… is shown by
  // its first eight characters.
  ASSERT_EQ(nameless.size(), entries.size());
  for (const CloudBackupEntry& entry : nameless)
    EXPECT_EQ(entry.name, "プロジェクト " + entry.repository_id.substr(0, 8));
  // A key with no folder on the store is an empty list, not an error.
  EXPECT_TRUE(list_cloud_backups(store, key, std::string(32, 'e'), device_a, clock).value().empty());
}

TEST_F(FoldersTest, ListingFailuresEndTheWalk) {
  slot(device_a, "Studio", "p-" + repo_1, "Book", {{"current", 1}});
  store.fail_call("list_children", 2, "cloudServerError::503");
  // The store's error comes back unchanged. A partial list would look like backups had vanished.
  EXPECT_EQ(error_of(list_cloud_backups(store, key, key_id, device_a, clock)), "cloudServerError::503");
}

TEST_F(FoldersTest, DeletingOneGenerationAndThenTheWholeBackup) {
  slot(device_b, "Laptop", "p-" + repo_1, "Book", {{"current", 5}, {"g-3", 3}, {"g-4", 4}});
  // The caller is device_a while the backup belongs to device_b: any device working under the same
  // key may delete it.
  EXPECT_TRUE(delete_cloud_backup(store, key_id, me, reference(device_b, "p-" + repo_1, "g-4"), clock, options));
  CloudPath slot_path = project_folder_path(key_id, device_b, repo_1, 0);
  std::vector<std::string> left;
  auto listed = list_folder_without_meta(layout(), slot_path).value();
  for (const CloudEntry& entry : listed) left.push_back(entry.name);
  EXPECT_EQ(left, (std::vector<std::string>{"current", "g-3"}));
  // Already gone counts as deleted.
  EXPECT_TRUE(delete_cloud_backup(store, key_id, me, reference(device_b, "p-" + repo_1, "g-4"), clock, options));
  // Both calls, including the one that found nothing to delete, must have given their lock back.
  EXPECT_TRUE(list_folder_at_path(layout(), locks_folder_path(key_id)).value().empty());

  // Deleting current means deleting the whole backup, so g-3 goes with it and the slot folder
  // disappears, while the device's folder stays.
  EXPECT_TRUE(delete_cloud_backup(store, key_id, me, reference(device_b, "p-" + repo_1, "current"), clock, options));
  // The lookup must not create: with true it would make the very folder whose absence is checked.
  EXPECT_FALSE(resolve_cloud_folder(layout(), slot_path, false).value());
  EXPECT_TRUE(resolve_cloud_folder(layout(), device_folder_path(key_id, device_b), false).value());
  // No revocation for a project folder.
  EXPECT_FALSE(resolve_cloud_folder(layout(), revoked_folder_path(), false).value());
}

TEST_F(FoldersTest, RefusalsLeaveEverythingInPlace) {
  slot(device_b, "Laptop", "p-" + repo_1, "Book", {{"current", 5}, {"g-4", 4}});
  CloudPath slot_path = project_folder_path(key_id, device_b, repo_1, 0);
  // Counted only once, after all refusals, so a single deletion by any of them shows up as fewer
  // than 2.
  auto objects = [&] { return list_folder_without_meta(layout(), slot_path).value().size(); };
  // g-4 takes the path for one generation and current the path for the whole backup. Each must
  // refuse both a different key and no key at all.
  for (std::string_view object : {"g-4", "current"})
    for (const std::optional<std::string>& other : {std::optional<std::string>(std::string(32, 'f')), std::optional<std::string>()})
      EXPECT_EQ(error_of(delete_cloud_backup(store, other, me, reference(device_b, "p-" + repo_1, object), clock, options)),
                key_unavailable_for_delete_error);
  // In turn: no project folder, a generation that is not a number, an object name that is neither
  // current nor a generation, and no path at all.
  for (const std::string& bad : {fmt::format("keys/k-{}/devices/d-{}/current", key_id, device_b),
                                 reference(device_b, "p-" + repo_1, "g-x"), reference(device_b, "p-" + repo_1, "latest"),
                                 std::string("current")})
    EXPECT_EQ(error_of(delete_cloud_backup(store, key_id, me, bad, clock, options)),
              "invalidBackupManifest::invalid cloud backup reference")
        << bad;

  // Another device's backup or restore holds the shared lock.
  std::string locks = folder(locks_folder_path(key_id));
  // The lock carries the fake clock's present time, so it counts as held and not as left over.
  std::string held = store.add(locks, "shared-" + device_b + "-0123456789abcdef", false, Bytes{'0'}, clock.wall_ms(),
                               clock.wall_ms());
  for (std::string_view object : {"g-4", "current"})
    EXPECT_EQ(error_of(delete_cloud_backup(store, key_id, me, reference(device_b, "p-" + repo_1, object), clock, options)),
              cloud_busy_error);
  // Without this removal the next refusals could come from the other device's lock and not from
  // the hold margin.
  store.remove(held);

  // A lock this device can no longer trust deletes nothing.
  LockOptions untrusted = options;
  // A margin as long as the whole stale period leaves no time in which the device's own lock can
  // be relied on, so the delete stops with the busy error.
  untrusted.hold_margin = std::chrono::milliseconds(untrusted.stale_after_ms);
  for (std::string_view object : {"g-4", "current"})
    EXPECT_EQ(error_of(delete_cloud_backup(store, key_id, me, reference(device_b, "p-" + repo_1, object), clock, untrusted)),
              cloud_busy_error);
  EXPECT_EQ(objects(), 2u);
  // The refused deletes must also have taken away the locks they placed themselves.
  EXPECT_TRUE(list_folder_at_path(layout(), locks_folder_path(key_id)).value().empty());
}

TEST_F(FoldersTest, BackupsTheFixtureWritesAreListedWithGenerations) {
  TempDir dir;
  write_project_file(dir / "p" / ".zarn" / "config.toml", "x = 1\n");
  write_project_file(dir / "p" / "a.txt", "one");
  // Here real backups are written, so the listing is checked against what the backup code stores
  // and not only against the one-byte objects of slot().
  BackupStoreFixture fixture(store, clock, key_id, key);
  ASSERT_TRUE(fixture.back_up(dir / "p", me, repo_1, 0, "Book"));
  write_project_file(dir / "p" / "a.txt", "two");
  // The changed file makes a second backup, which archives the first manifest as a generation
  // before current is replaced.
  auto second = fixture.back_up(dir / "p", me, repo_1, 0, "Book");
  ASSERT_TRUE(second) << second.error();
  auto entries = list_cloud_backups(store, key, key_id, device_a, clock).value();
  ASSERT_EQ(entries.size(), 2u);
  // The backup result's two references have to equal the listed ids: the new manifest is current
  // and comes first, the archived one follows.
  EXPECT_EQ(entries[0].manifest_id, second->reference);
  EXPECT_EQ(entries[1].manifest_id, second->archived);
  EXPECT_EQ(entries[1].name, "Book");
  // Folder metadata holds text, so the count of one generation is the string 1.
  EXPECT_EQ(read_meta_at_path(layout(), second->slot)->at("generations"), "1");
}

}  // namespace
