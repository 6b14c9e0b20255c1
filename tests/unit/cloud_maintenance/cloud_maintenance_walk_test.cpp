// The reference walk over a key folder and the reference cache file.

#include <gtest/gtest.h>
#include "error_of.hpp"

#include "cloud_maintenance/reference_cache.hpp"
#include "cloud_maintenance/reference_walk.hpp"
#include "cloud_maintenance_fixture.hpp"
#include "encrypted_backup/snapshot_source.hpp"

using namespace corvane;
using namespace corvane::cloud_maintenance;
using namespace corvane::testkit;

namespace {

// Runs the listing of a key folder's backups, the chunk index and the manifest walk over a store
// that each test fills by hand, and checks the results against the snapshot format's own reference
// collector. A walk takes the listing and the index as input and reads and updates a RefCache that
// the test owns, so the order of walks on one cache matters: the first fills it, and later ones
// are judged by how many get_file calls they add. The cache file tests stand apart and cover
// saving, loading and replacing the JSON form of the same RefCache.
std::vector<std::string> expected_references(const fs::path& snapshot, const BackupKey& key) {
  return testkit::expected_references(snapshot, std::string(maintenance_key_id), key);
}

class MaintenanceWalk : public MaintenanceFixture {
 protected:
  // Lists the backups and the chunk index afresh on every call, so a change made to the store
  // between two walks is seen. Both are unwrapped with value(), so this helper suits tests where
  // the listings themselves must succeed.
  WalkResult walk(RefCache& cache, CacheUse use = CacheUse::Serve) {
    auto backups = list_key_folder_backups(layout, key).value();
    auto index = list_chunk_index(layout, sink, "verifying").value();
    return walk_manifest_references(layout, key, backups, index, cache, sink, "verifying", use);
  }
};

TEST_F(MaintenanceWalk, ListsEveryManifestWithItsNamesAndSkipsWhatIsNoBackup) {
  Slot slot{device_a, project_1};
  upload(snapshot({{"a.txt", "alpha"}}), slot);
  upload(snapshot({{"a.txt", "alpha2"}}), slot);
  upload(snapshot({{"b.txt", "beta"}}), Slot{device_b, project_2, 2}, "", "Notes");
  std::string folder = resolve_cloud_folder(layout, slot.path(), false).value().value();
  // Of these only g-007 is a generation, and it reads as 7. The others have no digits, a minus
  // sign, a trailing letter, the number 2^64, which is one more than 64 bits hold, or no g-
  // prefix.
  for (std::string name : {"g-007", "g-", "g-+", "g--5", "g-1a", "g-18446744073709551616", "other"})
    store.add(folder, name, false, Bytes{1});
  store.add(folder, "current", true);
  std::string device = resolve_cloud_folder(layout, device_folder_path(key_id, device_a), false).value().value();
  // A copy suffix of 0 and an upper-case id are both refused as project folder names.
  store.add(device, "p-" + std::string(project_3) + "x0", true);
  store.add(device, "p-" + std::string(32, 'A'), true);

  auto listed = list_key_folder_backups(layout, key).value();
  std::vector<std::string> names;
  for (const ListedBackup& backup : listed) names.push_back(backup.object_name);
  ASSERT_EQ(names.size(), 4u) << fmt::format("{}", fmt::join(names, ","));
  EXPECT_EQ(names[0], "current");
  EXPECT_TRUE(names[1].starts_with("g-1"));
  EXPECT_EQ(names[2], "g-007");
  EXPECT_EQ(names[3], "current");
  EXPECT_EQ(listed[2].generation, 7u);
  EXPECT_EQ(listed[0].generation, std::nullopt);
  EXPECT_EQ(listed[0].device_name, "Mac");
  EXPECT_EQ(listed[0].project_name, "Illustrations");
  EXPECT_EQ(listed[0].project_key, fmt::format("{}", fmt::join(slot.path(), "/")));
  EXPECT_EQ(listed[3].device_name, "");
  EXPECT_EQ(listed[3].project_name, "Notes");
  EXPECT_EQ(listed[3].copy, 2u);

  // Without the key every project shows its fallback name.
  auto nameless = list_key_folder_backups(layout, std::nullopt).value();
  for (const ListedBackup& backup : nameless)
    EXPECT_TRUE(backup.project_name.starts_with("プロジェクト ")) << backup.project_name;
}

TEST_F(MaintenanceWalk, TheChunkIndexHoldsOnlyWellNamedObjectsInTheirPrefixFolder) {
  upload(snapshot({{"a.txt", "alpha"}}), Slot{device_a, project_1});
  std::string good(64, 'c');
  upload_chunk(good, Bytes(40, 1));
  // The second upload under the same name adds a copy instead of replacing the first: the index
  // maps the name to this later handle in objects and keeps both in copies.
  std::string again = upload_chunk(good, Bytes(50, 1));
  std::string cc = resolve_cloud_folder(layout, prefix_path(good), false).value().value();
  store.add(cc, "d" + std::string(63, 'c'), false, Bytes(40));   // wrong prefix folder
  store.add(cc, std::string(63, 'c'), false, Bytes(40));         // 63 characters
  store.add(cc, "cc" + std::string(62, 'C'), false, Bytes(40));  // upper case
  store.add(cc, "cc" + std::string(62, 'e'), true);              // a folder
  std::string area = resolve_cloud_folder(layout, chunks_folder_path(key_id), false).value().value();
  store.add(area, "zz", true);
  store.add(area, std::string(64, 'f'), false, Bytes(40));

  auto index = list_chunk_index(layout, sink, "planning").value();
  EXPECT_EQ(index.objects.size(), 2u);
  EXPECT_EQ(index.objects.at(good).handle, again);
  ASSERT_EQ(index.copies.at(good).size(), 2u);
  // Two hex digits give 16 * 16 = 256 possible prefixes, and each one is reported whether or not
  // its folder exists. The count starts at 0, so the last event says 255 of 256.
  EXPECT_EQ(events.size(), 256u);
  EXPECT_EQ(event_steps().front(), "planning/chunks-list/0/256");
  EXPECT_EQ(event_steps().back(), "planning/chunks-list/255/256");
}

TEST_F(MaintenanceWalk, WithoutDevicesOrChunkAreaThereIsNothingAndNoThread) {
  RefCache cache;
  // Entries for backups that are not in the store, keyed as the walk keys them: manifests by their
  // full path, shards and lists by key id, a slash and the object id. The walk must drop those of
  // its own key and leave other/s, which belongs to another key id.
  cache.manifests[join_cloud_path(key_folder_path(key_id), "devices/d-x/p-y/current")] = {"1", {"a"}};
  cache.shards[key_id + "/s"] = {};
  cache.lists[key_id + "/l"] = {};
  cache.shards["other/s"] = {};
  WalkResult result = walk(cache);
  EXPECT_TRUE(result.results.empty());
  EXPECT_TRUE(events.size() == 1 && event_steps()[0] == "verifying/manifests/0/0")
      << fmt::format("{}", fmt::join(event_steps(), " "));
  EXPECT_TRUE(cache.manifests.empty());
  EXPECT_EQ(cache.shards.size(), 1u);
  EXPECT_TRUE(cache.shards.contains("other/s"));
  EXPECT_TRUE(cache.lists.empty());
}

TEST_F(MaintenanceWalk, ReferencesMatchTheSnapshotFormatsOwnCollector) {
  fs::path inline_snapshot = snapshot({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  fs::path sharded = sharded_snapshot();
  upload(inline_snapshot, Slot{device_a, project_1});
  upload(sharded, Slot{device_b, project_2});
  RefCache cache;
  WalkResult result = walk(cache);
  ASSERT_EQ(result.results.size(), 2u);
  EXPECT_EQ(result.results.at(manifest_id({device_a, project_1})).value(), expected_references(inline_snapshot, key));
  auto sharded_refs = result.results.at(manifest_id({device_b, project_2})).value();
  EXPECT_EQ(sharded_refs, expected_references(sharded, key));
  EXPECT_EQ(sharded_refs.size(), 3u);  // the shard, the chunk list and the content chunk
  EXPECT_EQ(cache.shards.size(), 1u);
  EXPECT_EQ(cache.lists.size(), 1u);
  EXPECT_EQ(cache.manifests.size(), 2u);
}

TEST_F(MaintenanceWalk, ASecondWalkIsServedFromTheCacheUntilAManifestChanges) {
  Slot one{device_a, project_1}, two{device_b, project_2};
  upload(snapshot({{"a.txt", "alpha"}}), one);
  upload(sharded_snapshot(), two);
  RefCache cache;
  WalkResult first = walk(cache);
  int downloads = store.calls("get_file");

  // Cleared so that the last event checked below can come from the second walk alone. Manifests
  // served from the cache count as progress too, hence 2/2 without a download.
  events.clear();
  WalkResult second = walk(cache);
  EXPECT_EQ(store.calls("get_file"), downloads);
  EXPECT_EQ(second.results.size(), 2u);
  EXPECT_EQ(second.referenced, first.referenced);
  EXPECT_EQ(event_steps().back(), "verifying/manifests/2/2");

  // Bypassing reads every manifest again (and the shard and chunk list).
  int before = store.calls("get_file");
  walk(cache, CacheUse::Bypass);
  EXPECT_EQ(store.calls("get_file"), before + 4);

  // A new manifest in one slot: that one is read, the other served.
  upload(snapshot({{"a.txt", "changed"}}), one, "Mac", "Illustrations", false);
  events.clear();
  before = store.calls("get_file");
  WalkResult third = walk(cache);
  EXPECT_EQ(store.calls("get_file"), before + 1);
  auto steps = event_steps();
  std::vector<std::string> manifests(steps.end() - 2, steps.end());
  EXPECT_EQ(manifests, (std::vector<std::string>{"verifying/manifests/1/2", "verifying/manifests/2/2"}));
  EXPECT_NE(third.referenced, first.referenced);
}

TEST_F(MaintenanceWalk, AFailedReadKeepsTheOldEntryButIsNeverServedFromIt) {
  Slot slot{device_a, project_1};
  upload(snapshot({{"a.txt", "alpha"}}), slot);
  RefCache cache;
  walk(cache);
  CachedRefs old = cache.manifests.at(manifest_id(slot));
  // Sixty bytes that are no manifest take the place of current. The cached entry stays, but it
  // belongs to the earlier modified time and so does not answer for the new object.
  ASSERT_TRUE(store.put_file(resolve_cloud_folder(layout, slot.path(), false).value().value(), "current", std::nullopt,
                             Bytes(60, 9)));
  for (int round = 0; round < 2; ++round) {
    WalkResult result = walk(cache);
    EXPECT_FALSE(result.results.at(manifest_id(slot))) << round;
    EXPECT_EQ(cache.manifests.at(manifest_id(slot)), old);
  }
}

// The cache judges an entry by the manifest's modified time. With none to compare, a stored entry
// could not be told from an outdated one, so the walk stores nothing and reads again; the +1 is
// that single manifest, since this snapshot needs no shard.
TEST_F(MaintenanceWalk, AManifestWithoutModifiedTimeIsReadEveryTimeAndNeverCached) {
  store.drop_modified_times(true);
  upload(snapshot({{"a.txt", "alpha"}}), Slot{device_a, project_1}, "Mac", "x", false);
  RefCache cache;
  walk(cache);
  int before = store.calls("get_file");
  walk(cache);
  EXPECT_EQ(store.calls("get_file"), before + 1);
  EXPECT_TRUE(cache.manifests.empty());
}

TEST_F(MaintenanceWalk, FailuresStayWithTheirManifestAndTheOthersAreRead) {
  fs::path sharded = sharded_snapshot();
  upload(sharded, Slot{device_b, project_2});
  upload(snapshot({{"a.txt", "alpha"}}), Slot{device_a, project_1});
  for (int i = 0; i < 6; ++i)
    upload(snapshot({{"n.txt", std::to_string(i)}}), Slot{device_a, project_3, std::uint32_t(i + 1)});
  // The shard goes missing from the storage.
  auto shard_refs = expected_references(sharded, key);
  // The shard's id is known only from inside the encrypted manifest, so the test decodes the local
  // copy to learn which object to take away.
  encrypted_backup::DirectorySource source(sharded);
  auto manifest = encrypted_backup::decode_backup_manifest(source.read_manifest().value(), key_id, key).value();
  std::string shard = manifest.shards.at(0).id;
  remove_chunk(shard);

  RefCache cache;
  WalkResult result = walk(cache);
  ASSERT_EQ(result.results.size(), 8u);
  EXPECT_EQ(error_of(result.results.at(manifest_id({device_b, project_2}))),
            "missingBackupChunk::cloud backup is missing manifest shard " + shard);
  int good = 0;
  for (const auto& [path, refs] : result.results) good += refs.has_value();
  EXPECT_EQ(good, 7);
  EXPECT_FALSE(cache.manifests.contains(manifest_id({device_b, project_2})));
  EXPECT_TRUE(cache.shards.empty());
}

TEST_F(MaintenanceWalk, ACachedShardIsNotLookedUpAgain) {
  fs::path sharded = sharded_snapshot();
  upload(sharded, Slot{device_b, project_2});
  RefCache cache;
  walk(cache);
  // With its entry gone the manifest must be read again, but the shard entry is still there. The
  // walk then takes the shard's contents from the cache without asking whether the object exists,
  // so a serving walk tells what is referenced, not what is present.
  cache.manifests.clear();
  encrypted_backup::DirectorySource source(sharded);
  auto manifest = encrypted_backup::decode_backup_manifest(source.read_manifest().value(), key_id, key).value();
  remove_chunk(manifest.shards.at(0).id);
  WalkResult served = walk(cache);
  EXPECT_TRUE(served.results.at(manifest_id({device_b, project_2})));
  EXPECT_TRUE(served.referenced.contains(manifest.shards.at(0).id));
  // Bypassing the cache reads the store, where the shard is gone.
  WalkResult bypassed = walk(cache, CacheUse::Bypass);
  EXPECT_FALSE(bypassed.results.at(manifest_id({device_b, project_2})));
}

TEST_F(MaintenanceWalk, StrictListingRefusesAMissingDevicesFolderBesideChunksAndANotFoundListing) {
  // Before the key folder's first backup: no devices folder, and no chunk
  // that a missing backup could need.
  EXPECT_TRUE(list_key_folder_backups(layout, key).value().empty());
  auto before_first = list_key_folder_backups(layout, key, ListingMode::Strict);
  ASSERT_TRUE(before_first) << before_first.error();
  EXPECT_TRUE(before_first->empty());
  // An empty prefix folder is no evidence of a lost backup, so the strict listing still passes. It
  // fails once a chunk object lies in it while the devices folder is missing.
  std::string area = resolve_cloud_folder(layout, cloud_path_push(chunks_folder_path(key_id), "ab"), true).value().value();
  EXPECT_TRUE(list_key_folder_backups(layout, key, ListingMode::Strict).value().empty());
  store.add(area, "ab" + std::string(62, '0'), false, Bytes(40, 1));
  auto missing = list_key_folder_backups(layout, key, ListingMode::Strict);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("orphanScanIncomplete::keys/k-" + key_id + "/devices")) << missing.error();

  upload(snapshot({{"a.txt", "alpha"}}), Slot{device_a, project_1});
  ASSERT_TRUE(list_key_folder_backups(layout, key, ListingMode::Strict));
  // Makes the second listing from here report notFound. The lenient mode takes that as an empty
  // folder; the strict one refuses it, because backups that went unseen would make their chunks
  // look unreferenced. The failure is used up by one run, so it is armed again below.
  store.fail_call("list_children", 2, "notFound::gone for a moment");
  EXPECT_EQ(list_key_folder_backups(layout, key).value().size(), 0u);
  store.fail_call("list_children", 2, "notFound::gone for a moment");
  auto strict = list_key_folder_backups(layout, key, ListingMode::Strict);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().text().starts_with("orphanScanIncomplete::")) << strict.error();
}

class MaintenanceCacheFile : public ::testing::Test {
 protected:
  // Declared before path, whose initialiser uses it; members are built in this order.
  TempDir dir;
  fs::path path = dir / "cloud-manifest-refs.json";
};

TEST_F(MaintenanceCacheFile, RoundTripsInItsStoredFormAndReadsArrayForms) {
  RefCache cache;
  cache.manifests["keys/k-a/devices/d-b/p-c/current"] = {"17", {"x", "y"}};
  cache.shards["a/s"] = {{"c1"}, {"l1"}};
  cache.lists["a/l1"] = {"c2"};
  auto lock = json_file_lock(path);
  {
    std::lock_guard guard(*lock);
    ASSERT_TRUE(save_manifest_ref_cache(path, cache, false));
  }
  std::string text = read_text(path);
  // Pins the exact layout on disk: two spaces of indent and modified_time ahead of chunks, so the
  // fields are not sorted by name.
  EXPECT_TRUE(
      text.starts_with("{\n  \"manifests\": {\n    \"keys/k-a/devices/d-b/p-c/current\": {\n      \"modified_time\": "
                       "\"17\",\n      \"chunks\": ["))
      << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(load_manifest_ref_cache(path), cache);

  // An entry may also be an array with its fields in order: time then chunks for a manifest,
  // chunks then lists for a shard. An unknown section is ignored and a missing lists section reads
  // as empty.
  write_file(path, R"({"manifests": {"m": ["5", ["a"]]}, "shards": {"k/s": [["c"], []]}, "other": 1})");
  RefCache arrays = load_manifest_ref_cache(path);
  EXPECT_EQ(arrays.manifests.at("m"), (CachedRefs{"5", {"a"}}));
  EXPECT_EQ(arrays.shards.at("k/s"), (CachedShard{{"c"}, {}}));
  EXPECT_TRUE(arrays.lists.empty());
}

TEST_F(MaintenanceCacheFile, UnreadableFilesGiveAnEmptyCacheAndAreNeverOverwrittenWithoutABackup) {
  // The loader refuses all three: no manifests section, the section given twice, and an entry
  // without chunks. No .bak exists yet, so the store call has nothing to fall back on and must
  // leave the text as it is.
  for (std::string_view text : {R"({"shards": {}})", R"({"manifests": {}, "manifests": {}})",
                                R"({"manifests": {"m": {"modified_time": "1"}}})"}) {
    write_file(path, text);
    EXPECT_EQ(load_manifest_ref_cache(path), RefCache{}) << text;
    RefCache mine;
    mine.manifests["m"] = {"1", {}};
    store_manifest_ref_cache(path, mine);
    EXPECT_EQ(read_text(path), text);
  }
  // With a readable ".bak" the bad file is set aside and replaced.
  write_file(path.string() + ".bak", R"({"manifests": {"b": ["2", []]}})");
  EXPECT_TRUE(load_manifest_ref_cache(path).manifests.contains("b"));
  RefCache mine;
  mine.manifests["m"] = {"1", {}};
  store_manifest_ref_cache(path, mine);
  // What is stored is mine alone: the entry b from the .bak file is not merged into it.
  EXPECT_EQ(load_manifest_ref_cache(path), mine);
}

}  // namespace
