// Restoring cloud backups laid out as a backup run leaves them, on the
// in-memory store and through the reference plugin: byte-identical folders,
// damaged and missing chunks, the destination rules, the key check, retries,
// another device's lock, and the progress the window sees.

#include "cloud_backup/restore.hpp"
#include "cloud_backup/restore_download.hpp"
#include "cloud_backup_store_fixture.hpp"
#include "cloud_memory_store.hpp"
#include "cloud_store/storage_full.hpp"
#include "core/temp_folders.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/shards.hpp"
#include "encrypted_backup_fixture.hpp"
#include "ipc_session_fixture.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace corvane;
using namespace corvane::cloud_backup;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

// Hex digits with letters in them, in lower case: the capitals test upper-cases this ID and still
// expects the folder name built from the lower-case form.
const std::string backup_id = "0123456789abcdef0123456789abcdef";
// Its first eight characters, 89abcdef, are what the fallback folder name shows when a backup's
// name cannot be decoded.
const std::string repository_id = "89abcdef0123456789abcdef01234567";
// The device that makes the backups and restores them. The lock test uses an ID of 32 'b'
// characters to stand for somebody else.
const DeviceIdentity device{.device_id = std::string(32, 'a'), .name = "Studio"};

// A key whose bytes are the same value throughout. The default fill of 5 seals the fixture's
// backups, so any other fill, such as 6 or 9, gives a key that does not open them.
BackupKey test_key(std::uint8_t fill = 5) {
  BackupKey key;
  key.fill(fill);
  return key;
}

// Keeps the phases of the progress events in the order they were emitted and drops other events.
// on_phase runs inside emit, on the emitting thread and with the mutex held, so a test can look at
// the disk at that moment; a callback that emitted again would lock the same mutex twice. Tests
// read phases without the lock, once the restore has returned.
struct Events final : EventSink {
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    if (event != progress_event) return;
    phases.push_back(payload.value("phase", ""));
    if (on_phase) on_phase(phases.back());
  }
  std::mutex mutex;
  std::vector<std::string> phases;
  std::function<void(const std::string&)> on_phase;
};

// The download folders this process left in the temporary folder.
std::vector<fs::path> leftover_downloads() {
  // The process ID in the prefix keeps the folders of test processes running side by side out of
  // the result. Without a temporary folder the list is empty.
  std::vector<fs::path> out;
  auto temp = system_temp_folder();
  if (!temp) return out;
  std::string prefix = "corvane-cloud-download-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(*temp))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

// Holds a small project, a key and a store, and gives the tests short ways to back up, restore and
// look at what is stored. The tests reach the store through store() and the time through clock(),
// so one test body serves both the in-memory store and the plugin.
class RestoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { set_up(false); }
  // Derived fixtures choose the store here. The plugin has to be installed before
  // folder_target_store(host) can open it, and plugin_store stays empty for the in-memory case,
  // which is what store() and clock() go by.
  void set_up(bool through_plugin) {
    if (through_plugin) {
#ifdef CORVANE_FOLDER_TARGET_DIR
      install_folder_target(host.plugins_folder, dir / "folder-target.zip");
      plugin_store.emplace(folder_target_store(host));
#else
      // The skip returns from set_up before a project is written, and googletest does not run the
      // body of a test whose SetUp skipped.
      GTEST_SKIP() << "the reference backup target is not part of this build";
#endif
    }
    write_project_file(project / ".zarn" / "config.toml", "x = 1\n");
    write_project_file(project / "a.txt", "hello");
    write_project_file(project / "empty.txt", "");
    // Large enough to be stored as two chunks, while the other files come to a few thousand bytes.
    // That makes largest_chunk pick a piece of this file.
    write_project_file(project / "art" / "cover.psd", random_content(5'000'000, 1));
    write_project_file(project / "notes" / "deep" / "n.md", random_content(3000, 2));
    key_file.file.backup_id = backup_id;
    key_file.key = test_key();
    // Five milliseconds keep the lock's settling short, which counts most with the plugin, where
    // the system clock is used.
    lock_options.settle_delay = std::chrono::milliseconds(5);
  }

  // The cast gives both branches the common base type; the two store classes do not convert to
  // each other.
  CloudStore& store() { return plugin_store ? static_cast<CloudStore&>(*plugin_store) : memory; }
  // Goes by the same test as store(), so the plugin is paired with the system clock and the
  // in-memory store with the fake one.
  CloudClock& clock() { return plugin_store ? system_cloud_clock() : static_cast<CloudClock&>(fake_clock); }
  // Backs up the project as it stands now. A second call for the same project moves the earlier
  // backup to an archived reference, returned in `archived`. A failed backup is reported as a test
  // failure and yields an empty StoredBackup, so the caller carries on with an empty reference.
  StoredBackup back_up(const std::string& name = "Book Project") {
    BackupStoreFixture fixture(store(), clock(), backup_id, test_key());
    auto stored = fixture.back_up(project, device, repository_id, 0, name);
    EXPECT_TRUE(stored) << stored.error();
    return stored.value_or(StoredBackup{});
  }
  // Two workers, with the fixture's key, clock and lock options. Phases and transfer items are
  // recorded only with `reporting` set, so a test that reads events->phases or the hub's items has
  // to pass true.
  RestoreRun run(bool reporting = false) {
    RestoreReporting with;
    if (reporting) {
      with.reporter = ProgressReporter{ProgressSink(hub, app, "folder-target", "Folder")};
      with.publish_items = [this](std::vector<CloudTransferItem> items) {
        publish_cloud_items(hub, app, "folder-target", std::move(items));
      };
    }
    return RestoreRun{store(), key_file, device, {2, 0}, std::move(with), clock(), lock_options};
  }
  // Restores below `parent`, which the test must have created, since a destination parent that
  // does not resolve is an error. The callback handed over succeeds without doing anything.
  ErrorOr<std::string> restore(const std::string& reference, const RestoreRun& with) {
    return restore_into_new_folder(with, reference, parent, [](const std::string&) -> ErrorOr<void> { return {}; });
  }
  ErrorOr<std::string> restore(const std::string& reference) { return restore(reference, run()); }
  CloudLayout layout() { return new_cloud_layout(store(), backup_id, clock()); }
  // Chunks lie in folders named after the first two characters of their ID. The store can hold
  // several entries of one name, so the result is a list: empty after a deletion, three entries in
  // the duplicate test.
  std::vector<CloudEntry> chunk_copies(const std::string& id) {
    CloudPath prefix = cloud_path_push(chunks_folder_path(backup_id), id.substr(0, 2));
    std::vector<CloudEntry> out;
    auto listed = list_folder_at_path(layout(), prefix).value();
    for (const CloudEntry& entry : listed)
      if (entry.name == id) out.push_back(entry);
    return out;
  }
  // Compares the listed sizes of the stored copies; a copy without a size counts as 0, so
  // *copy.size is read only where a size is present. On a tie the first one stays, and the result
  // is empty when no copy has a size above 0.
  std::string largest_chunk(const StoredBackup& stored) {
    std::string best;
    std::uint64_t size = 0;
    for (const std::string& id : stored.chunks)
      for (const CloudEntry& copy : chunk_copies(id))
        if (copy.size.value_or(0) > size) best = id, size = *copy.size;
    return best;
  }
  // A failed restore must clean up in three places: the destination folder, the download folder in
  // the temporary folder, and the lock objects on the target. A test that restored successfully
  // before has to remove that folder first, or the first check fails.
  void expect_nothing_left(const std::string& name = "Book Project") {
    EXPECT_FALSE(fs::exists(parent / name));
    EXPECT_TRUE(leftover_downloads().empty());
    EXPECT_TRUE(list_folder_at_path(layout(), locks_folder_path(backup_id)).value().empty());
  }

  // Declared first because the members below build their paths from it in their initializers;
  // being destroyed last, it also outlives them.
  TempDir dir;
  plugin::PluginHost host{dir / "plugins"};
  std::optional<PluginCloudStore> plugin_store;
  MemoryCloudStore memory;
  FakeCloudClock fake_clock;
  fs::path project = dir / "project";
  fs::path parent = dir / "restores";
  UnlockedBackupKey key_file;
  LockOptions lock_options;
  // Must stand before `app`, whose initializer takes it.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  App app{AppPaths{dir / "data", dir / "logs"}, events};
  CloudBackupHub hub;
};

// Runs each TEST_P twice, with false for the in-memory store and true for the plugin. Tests that
// inject faults into `memory` belong in MemoryRestoreTest instead, since the plugin run does not
// use it.
class RestoreTest : public RestoreFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { set_up(GetParam()); }
};

TEST_P(RestoreTest, ABackupRestoresByteIdenticalUnderItsName) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  // The small files share one pack; the large one is cut in two.
  ASSERT_GE(stored.chunks.size(), 3u);
  auto restored = restore(stored.reference, run(true));
  ASSERT_TRUE(restored) << restored.error();
  // The answer carries the resolved path of the parent, so the expectation needs canonical() too
  // where the temporary folder is reached through a link.
  EXPECT_EQ(*restored, (fs::canonical(parent) / "Book Project").string());
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));
  EXPECT_TRUE(leftover_downloads().empty());
  EXPECT_TRUE(list_folder_at_path(layout(), locks_folder_path(backup_id)).value().empty());

  std::vector<std::string> phases = events->phases;
  // Preparing, downloading, restoring and completed make four. Only the two at each end are fixed
  // by position, since a phase may be reported more than once in between.
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases.front(), "preparing");
  EXPECT_EQ(phases[1], "downloading");
  EXPECT_EQ(phases[phases.size() - 2], "restoring");
  EXPECT_EQ(phases.back(), "completed");
  auto items = stored_items(hub).value().at("folder-target");
  // One item for each chunk and one for the manifest, which comes first and is named by the
  // backup's reference.
  ASSERT_EQ(items.size(), stored.chunks.size() + 1);
  EXPECT_EQ(items.front().name, stored.reference);
  for (const CloudTransferItem& item : items) EXPECT_EQ(item.status, "downloaded") << item.name;
}

// Names the engine's line format cannot carry plain come back from the cloud as they stand.
TEST_P(RestoreTest, OddNamesComeBackAsTheyWere) {
  fs::create_directories(parent);
  // Blanks and no-break spaces (the bytes c2 a0) at either end, control characters, names that
  // look like options, and a folder with blanks at both ends of its name.
  for (const std::string name : {" lead.txt", "trail.txt ", "\xc2\xa0nbsp.txt", "nbsp.txt\xc2\xa0", "tab\tname.txt",
                                 "line\nbreak.txt", "cr\r.txt", "-x.txt", "--stdin", "odd/ in side /name.txt"})
    write_project_file(project / name, "bytes of " + name);
  StoredBackup stored = back_up();
  auto restored = restore(stored.reference);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));
  EXPECT_TRUE(fs::exists(fs::path(*restored) / "line\nbreak.txt"));
}

TEST_P(RestoreTest, AnOlderGenerationRestoresItsOwnState) {
  fs::create_directories(parent);
  back_up();
  // Taken before a.txt changes from "hello" to "changed". The archived reference must bring back
  // this state, while the project on disk already holds the newer one.
  auto first = tree_digest(project);
  write_project_file(project / "a.txt", "changed");
  StoredBackup second = back_up();
  ASSERT_TRUE(second.archived);
  auto restored = restore(*second.archived);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), first);
}

TEST_P(RestoreTest, ADamagedCopyGivesWayToAGoodDuplicate) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  std::string id = largest_chunk(stored);
  CloudEntry good = chunk_copies(id).at(0);
  Bytes damaged = store().get_file(good.handle).value();
  // One flipped bit leaves the size as it was, so only authentication can tell this copy from the
  // good one.
  damaged[damaged.size() / 2] ^= 0x40;
  // Stored later and of the same size, so it is tried first.
  std::string prefix = resolve_cloud_folder(layout(), cloud_path_push(chunks_folder_path(backup_id), id.substr(0, 2)), false)
                           .value()
                           .value();
  ASSERT_TRUE(store().put_file_no_replace(prefix, id, damaged));
  // A copy cut to ten bytes joins the damaged one, so the good chunk now has two bad duplicates
  // under its name.
  ASSERT_TRUE(store().put_file_no_replace(prefix, id, Bytes(damaged.begin(), damaged.begin() + 10)));
  ASSERT_EQ(chunk_copies(id).size(), 3u);

  auto restored = restore(stored.reference);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));

  // Without the good copy the damage is the answer, and nothing stays behind.
  ASSERT_TRUE(store().delete_entry(good.handle));
  // A folder left from the first restore would end the next one with destinationNotEmpty before
  // the damaged chunk mattered.
  fs::remove_all(*restored);
  // Copies are still listed, so the answer is a corrupt chunk and not a missing one.
  EXPECT_EQ(error_of(restore(stored.reference)), "corruptBackupChunk::backup chunk " + id + " failed authentication");
  expect_nothing_left();
}

TEST_P(RestoreTest, AMissingChunkFailsAndLeavesNoHalfFolder) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  std::string id = largest_chunk(stored);
  ASSERT_TRUE(store().delete_entry(chunk_copies(id).at(0).handle));
  // Reporting is on so that the final "failed" phase can be checked below.
  auto restored = restore(stored.reference, run(true));
  EXPECT_EQ(error_of(restored), "missingBackupChunk::cloud backup is missing chunk " + id);
  expect_nothing_left();
  EXPECT_EQ(events->phases.back(), "failed");
}

// Deleted under the restore, after the listing that found it: as missing as
// one that was never listed.
TEST_P(RestoreTest, AChunkDeletedAfterItsListingIsNamedMissing) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  const std::string id = largest_chunk(stored);
  // Hands out a page that still names the chunk after deleting it from the store behind it, so the
  // restore goes on with a handle that no longer leads anywhere. `id` and `inner` have to be set
  // before the first listing.
  struct DeletingAfterListing final : ForwardingCloudStore {
    using ForwardingCloudStore::ForwardingCloudStore;
    std::string id;
    CloudStore* inner = nullptr;
    ErrorOr<CloudPage> list_children(const std::string& parent, const std::optional<std::string>& token,
                                     std::uint32_t page_size) override {
      auto page = ForwardingCloudStore::list_children(parent, token, page_size);
      if (page)
        for (const CloudEntry& entry : page->entries)
          if (entry.name == id) (void)inner->delete_entry(entry.handle);
      return page;
    }
  } deleting{store()};
  deleting.id = id;
  deleting.inner = &store();
  RestoreRun with{deleting, key_file, device, {2, 0}, {}, clock(), lock_options};
  EXPECT_EQ(error_of(restore(stored.reference, with)), "missingBackupChunk::cloud backup is missing chunk " + id);
  // Shows that the deletion really happened. chunk_copies lists through the fixture's own store,
  // so this check does not delete anything itself.
  EXPECT_TRUE(chunk_copies(id).empty());
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Stores, RestoreTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Plugin" : "Memory"; });

// Inherits SetUp with set_up(false), so `memory` is the store in use and its injected failures,
// call counts and claimed sizes take effect.
class MemoryRestoreTest : public RestoreFixture {};

TEST_F(MemoryRestoreTest, ReferencesKeysAndNamesThatDoNotFit) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  std::string slot = join_cloud_path(stored.slot, "");
  // The slot exists but generation 999 does not, which is a different answer from the malformed
  // reference below.
  EXPECT_EQ(error_of(restore(slot + "g-999")), "backupNotFound::selected cloud folder is no longer available");
  expect_nothing_left();
  EXPECT_EQ(error_of(restore("keys/k-" + backup_id + "/devices/current")),
            "invalidBackupManifest::invalid cloud backup reference");

  // Another key: the folder made for it goes again.
  UnlockedBackupKey other{key_file.file, test_key(6)};
  // The ID differs as well as the key bytes, and the differing ID is what calls for "a different
  // key file". The same ID with other key bytes gives wrongBackupKey, as the damaged manifest test
  // shows.
  other.file.backup_id = std::string(32, 'f');
  RestoreRun with_other{store(), other, device, {1, 0}, {}, clock(), lock_options};
  EXPECT_EQ(error_of(restore(stored.reference, with_other)),
            "invalidBackupKey::the selected backup requires a different key file");
  // Its name does not decode under that key: the fallback names the folder.
  EXPECT_FALSE(fs::exists(parent / "プロジェクト 89abcdef"));

}

TEST_F(MemoryRestoreTest, AKeyIdInCapitalsMatchesItsLowerCaseFolder) {
  fs::create_directories(parent);
  std::string upper_id = backup_id;
  std::transform(upper_id.begin(), upper_id.end(), upper_id.begin(), ::toupper);
  // The backup is made and restored with the ID in capitals, yet its reference starts with the
  // lower-case folder name. Comparing the two with case would turn the user's own key away.
  BackupStoreFixture fixture(store(), clock(), upper_id, test_key());
  StoredBackup stored = fixture.back_up(project, device, repository_id, 0, "Book Project").value();
  ASSERT_TRUE(stored.reference.starts_with("keys/k-" + backup_id + "/"));
  UnlockedBackupKey upper{key_file.file, test_key()};
  upper.file.backup_id = upper_id;
  RestoreRun with_upper{store(), upper, device, {1, 0}, {}, clock(), lock_options};
  auto restored = restore(stored.reference, with_upper);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));
}

// A manifest that the key does not open is damaged when the same key opens
// the project's sealed name, and a wrong key when it does not.
TEST_F(MemoryRestoreTest, ADamagedManifestIsNotReportedAsAWrongKey) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  auto wrong = key_file;
  // The backup ID stays the same, so this key gets past the ID check and fails only when something
  // has to be opened with it.
  wrong.key = test_key(9);
  RestoreRun with_wrong{store(), wrong, device, {1, 0}, {}, clock(), lock_options};
  EXPECT_EQ(error_code(error_of(restore(stored.reference, with_wrong))), "wrongBackupKey");
  expect_nothing_left();

  BackupReference reference = parse_backup_reference(stored.reference).value();
  CloudEntry manifest = find_oldest_child(layout(), reference.folder, reference.manifest).value().value();
  Bytes damaged = store().get_file(manifest.handle).value();
  damaged[damaged.size() / 2] ^= 0x40;
  std::string folder = resolve_cloud_folder(layout(), reference.folder, false).value().value();
  // The intact manifest has to go before the damaged one is stored: put_file_no_replace adds an
  // entry beside an existing one, and the good copy would remain available.
  ASSERT_TRUE(store().delete_entry(manifest.handle));
  ASSERT_TRUE(store().put_file_no_replace(folder, reference.manifest, damaged));
  EXPECT_EQ(error_of(restore(stored.reference)),
            "corruptBackupManifest::the backup manifest is damaged: the backup key opens the backup's data but not "
            "its manifest");
  expect_nothing_left();
  // With the manifest damaged and the key wrong, the key does not open the sealed name either, so
  // the wrong key is the answer.
  EXPECT_EQ(error_code(error_of(restore(stored.reference, with_wrong))), "wrongBackupKey");
}

// A killed restore leaves its staging folder beside the restored one; the
// note that lets the next start find it is there while the files are written,
// and gone afterwards.
TEST_F(MemoryRestoreTest, TheStagingFolderIsNotedWhileTheFilesAreWritten) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  const fs::path notes = app.paths().data_dir / "temp-items";
  std::size_t noted_while_restoring = 0;
  // Runs inside the emit call, so the notes are counted while the restore is in its "restoring"
  // phase. If there is no notes folder by then the count stays 0 and the check below fails.
  events->on_phase = [&](const std::string& phase) {
    if (phase != "restoring" || !fs::is_directory(notes)) return;
    noted_while_restoring = std::distance(fs::directory_iterator(notes), fs::directory_iterator());
  };
  // Without reporting there would be no phase events, and the callback would not run.
  RestoreRun with = run(true);
  with.data_dir = app.paths().data_dir;
  auto restored = restore(stored.reference, with);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(noted_while_restoring, 1u);
  // The notes folder itself may stay behind as long as no note is in it.
  EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes));
}

TEST_F(MemoryRestoreTest, AnUndecodableNameFallsBackToTheProjectId) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  // Overwrites the sealed name in the slot's metadata and leaves the manifest and chunks alone, so
  // only the name is lost and the restore can still succeed.
  ASSERT_TRUE(write_folder_meta(layout(), stored.slot, {{"name_enc0", "garbage"}}));
  EXPECT_EQ(find_cloud_backup(store(), test_key(), stored.reference, clock()).value(), "プロジェクト 89abcdef");
  auto restored = restore(stored.reference);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(fs::path(*restored).filename(), "プロジェクト 89abcdef");
}

TEST_F(MemoryRestoreTest, TheDestinationRules) {
  fs::create_directories(parent);
  write_project_file(dir / "a-file", "x");
  fs::create_directory_symlink(parent, dir / "linked");
  EXPECT_EQ(check_restore_destination(dir / "linked", "Book").value(), fs::canonical(parent) / "Book");
  EXPECT_EQ(error_of(check_restore_destination(dir / "a-file", "Book")),
            "notADirectory::destination parent is not a directory");
  EXPECT_TRUE(error_of(check_restore_destination(dir / "missing", "Book")).text().starts_with(
      "invalidRestoreDestination::failed to resolve destination parent: "));
  // The length of 3 keeps the NUL inside the last name; built from the literal alone, the string
  // would end at "a", which is a valid name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)})
    EXPECT_EQ(error_of(check_restore_destination(parent, name)),
              "invalidBackupManifest::invalid cloud backup folder name");

  // True means the call made the folder, false that an empty one was already there. The difference
  // decides whether a failed restore may remove it.
  EXPECT_EQ(create_restore_folder(parent / "new").value(), true);
  EXPECT_EQ(create_restore_folder(parent / "new").value(), false);
  write_project_file(parent / "full" / "x", "x");
  EXPECT_EQ(error_of(create_restore_folder(parent / "full")),
            "destinationNotEmpty::restore destination must be an empty folder");
  write_project_file(parent / "plain", "x");
  // The link leads to an empty folder, which would be accepted under its own name. It is refused
  // because the link itself occupies the name.
  fs::create_symlink(parent / "new", parent / "link");
  for (const char* name : {"plain", "link"})
    EXPECT_EQ(error_of(create_restore_folder(parent / name)),
              "destinationNotEmpty::a file with the backup folder name already exists at the restore destination");
  // Only the last folder of the path is made; a parent that is not there is an error.
  EXPECT_TRUE(error_of(create_restore_folder(parent / "no" / "parent")).text().starts_with(
      "invalidRestoreDestination::failed to create restore folder: "));

  // An empty folder already there is used, and kept when the restore fails.
  StoredBackup stored = back_up();
  fs::create_directories(parent / "Book Project");
  ASSERT_TRUE(store().delete_entry(chunk_copies(*stored.chunks.begin()).at(0).handle));
  // Which chunk comes first depends on the content, so only the error code is compared.
  EXPECT_TRUE(error_of(restore(stored.reference)).text().starts_with("missingBackupChunk::"));
  EXPECT_TRUE(fs::is_directory(parent / "Book Project"));
}

TEST_F(MemoryRestoreTest, TransientFailuresAreRetriedAndOthersAreNot) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  // The first download is the manifest's; the ones after it are objects.
  memory.fail_call("get_file", 2, "http request failed: reset");
  memory.fail_call("get_file", 3, "http request failed: reset");
  auto restored = restore(stored.reference);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));
  fs::remove_all(*restored);

  // One worker, so that the three failures meet one object.
  RestoreRun single{store(), key_file, device, {1, 0}, {}, clock(), lock_options};
  // Call 1 is the manifest; calls 2, 3 and 4 are the single worker's three attempts at the first
  // object. The third failure is final and its text comes back unchanged.
  for (int call = 2; call <= 4; ++call) memory.fail_call("get_file", call, "http request failed: reset");
  EXPECT_EQ(error_of(restore(stored.reference, single)), "http request failed: reset");
  expect_nothing_left();
  // A refused authorization is not worth another attempt, so this one failure ends the restore.
  memory.fail_call("get_file", 2, "notAuthorized::not connected to the cloud target");
  int before = memory.calls("get_file");
  EXPECT_EQ(error_of(restore(stored.reference)), "notAuthorized::not connected to the cloud target");
  expect_nothing_left();
  // The manifest, the failed object, and whatever the other worker had taken.
  EXPECT_LE(memory.calls("get_file") - before, 3);
}

TEST_F(MemoryRestoreTest, AnotherDevicesDeletionKeepsTheRestoreOut) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  std::string locks = resolve_cloud_folder(layout(), locks_folder_path(backup_id), true).value().value();
  // An exclusive lock object in the name of device 'b', carrying the present time of the store and
  // of the fake clock.
  memory.add(locks, "exclusive-" + std::string(32, 'b') + "-0123456789abcdef", false, Bytes{'0'}, memory.time(),
             fake_clock.wall_ms());
  EXPECT_EQ(error_of(restore(stored.reference)), cloud_busy_error);
  // expect_nothing_left does not fit here: the other device's lock object is still in the locks
  // folder, and rightly so.
  EXPECT_FALSE(fs::exists(parent / "Book Project"));
  EXPECT_TRUE(leftover_downloads().empty());
}

// A user whose cloud quota is used up gets the files back: the lock object
// cannot be stored, and the restore reads without it.
TEST_F(MemoryRestoreTest, AFullTargetStillRestores) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  // Switched on only after the backup, which needs to write. From here on the lock object is
  // refused as well.
  memory.refuse_writes(cloud_storage_full_error.text());
  auto restored = restore(stored.reference);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));
  EXPECT_TRUE(list_folder_at_path(layout(), locks_folder_path(backup_id)).value().empty());
}

// The free-space check before the download trusts no listed size beyond
// what a sealed chunk can be and the manifest's files hold.
TEST_F(MemoryRestoreTest, AnAbsurdListedSizeDoesNotFailTheSpaceCheck) {
  fs::create_directories(parent);
  StoredBackup stored = back_up();
  std::string id = largest_chunk(stored);
  // 2^40 bytes is 1 TiB. Only the listed size changes, not the stored bytes; a check that added up
  // listed sizes would ask for that much free space for a project of about 5 MB.
  memory.claim_size(chunk_copies(id).at(0).handle, std::uint64_t{1} << 40);
  ASSERT_EQ(chunk_copies(id).at(0).size, std::uint64_t{1} << 40);
  auto restored = restore(stored.reference);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));
}

TEST_F(MemoryRestoreTest, ShardsAndChunkListsAreFetchedPoolAfterPool) {
  namespace eb = encrypted_backup;
  fs::create_directories(parent);
  BackupKey key = test_key();
  std::map<std::string, Bytes> plain_chunks;
  // Remembers the plain bytes under their chunk ID. The same text under the same key gives the
  // same ID, so the map holds one entry for it.
  auto chunk_of = [&](std::string_view text) {
    Bytes plain(text.begin(), text.end());
    std::string id = eb::chunk_id(key, plain);
    plain_chunks[id] = plain;
    return id;
  };
  std::string config = chunk_of("x = 1\n");
  std::string piece = chunk_of("0123456789");
  // Spilled at once into shards of about one record each; the file of 1001
  // chunk IDs keeps them in a chunk list, and "small.txt" shares its chunk.
  eb::ManifestBuilder builder;
  builder.memory_allowance = 1;
  builder.target = 300;
  ASSERT_TRUE(eb::manifest_builder_add_file(builder, {".zarn/config.toml", 6, {config}, {}, false, 0, std::nullopt}));
  // 1001 times the ten-byte piece makes the 10010 bytes given as the file's size.
  ASSERT_TRUE(eb::manifest_builder_add_file(
      builder, {"big.bin", 10010, std::vector<std::string>(1001, piece), {}, false, 0, std::nullopt}));
  ASSERT_TRUE(eb::manifest_builder_add_file(builder, {"small.txt", 10, {piece}, {}, false, 0, std::nullopt}));
  // Collects the shards and chunk lists that the builder writes out, still unsealed. The files'
  // own chunks do not pass through it, which is why both maps are sealed and stored below.
  eb::testing_support::MemorySink sink;
  eb::ChunkCounters counters;
  eb::ChunkStoreContext context{backup_id, &key, &sink, {}, nullptr, &counters};
  auto content = eb::manifest_builder_finish(std::move(builder), context);
  ASSERT_TRUE(content) << content.error();
  // std::get throws unless the content was split into shards, and at least two are needed for the
  // restore to go through more than one.
  ASSERT_GE(std::get<std::vector<eb::ShardRef>>(*content).size(), 2u);
  eb::Manifest manifest = eb::build_manifest(std::move(*content), backup_id);
  Bytes sealed = eb::serialize_backup_manifest(manifest, eb::RepositoryPair{repository_id, "h"}, key).value();

  CloudLayout stored = layout();
  for (const auto* objects : {&sink.chunks, &plain_chunks})
    for (const auto& [id, plain] : *objects) ASSERT_TRUE(store_chunk_object(stored, id, seal(plain, key).value()));
  CloudPath slot = project_folder_path(backup_id, device.device_id, repository_id, 0);
  // Puts the manifest where a backup run leaves the newest one, so the reference made of the slot
  // and "current" leads to it.
  ASSERT_TRUE(put_file_at_path(stored, slot, "current", sealed));
  update_cloud_backup_metadata(stored, device.name, slot, "Sharded", key, 0, 0);

  int downloads_before = memory.calls("get_file");
  auto restored = restore(join_cloud_path(slot, "current"), run(true));
  ASSERT_TRUE(restored) << restored.error();
  std::string big;
  for (int i = 0; i < 1001; ++i) big += "0123456789";
  EXPECT_EQ(read_project_file(fs::path(*restored) / "big.bin"), big);
  EXPECT_EQ(read_project_file(fs::path(*restored) / "small.txt"), "0123456789");
  // The shared chunk is one item and one download.
  auto items = stored_items(hub).value().at("folder-target");
  // One manifest, the shards and chunk lists, and two data chunks: the config and the shared
  // piece.
  EXPECT_EQ(items.size(), 1 + sink.chunks.size() + plain_chunks.size());
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](const CloudTransferItem& item) { return item.name == piece; }), 1);
  // One download per item, although two shards hold the shared chunk.
  EXPECT_EQ(memory.calls("get_file") - downloads_before, static_cast<int>(items.size()));
  auto progress = stored_progress(hub).value().at(0);
  EXPECT_EQ(progress.phase, "completed");
}

// Counts the downloads running at once.
class CountingStore final : public ForwardingCloudStore {
 public:
  using ForwardingCloudStore::ForwardingCloudStore;
  ErrorOr<Bytes> get_file(const std::string& handle) override {
    int now = ++active_;
    // Raises the maximum without a lock. A failed exchange loads the current maximum into `seen`,
    // and the loop ends once the value is stored or another thread has stored one at least as
    // high.
    for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --active_;
    return ForwardingCloudStore::get_file(handle);
  }
  int most() const { return most_; }

 private:
  std::atomic<int> active_{0};
  std::atomic<int> most_{0};
};

// Calls the worker pool directly with hand-made chunks, without a manifest, a lock or a
// destination folder.
TEST(RestorePool, WorkersAreBoundedByJobsAndConcurrencyAndAFailureIsTheAnswer) {
  MemoryCloudStore store;
  FakeCloudClock clock;
  TempDir dir;
  BackupKey key = test_key();
  ChunkLocations locations;
  std::vector<DownloadJob> jobs;
  std::string folder = store.add("root", "chunks", true);
  for (int i = 0; i < 3; ++i) {
    // A different fill for each chunk gives three different IDs, and so three separate jobs.
    Bytes plain(100, static_cast<std::uint8_t>(i));
    std::string id = encrypted_backup::chunk_id(key, plain);
    Bytes sealed = seal(plain, key).value();
    std::string handle = store.add(folder, id, false, sealed);
    locations[id].push_back(CloudEntry{.handle = handle, .name = id, .size = sealed.size()});
    jobs.push_back({id, dir / (id + ".bin")});
  }
  TransferThrottle throttle(0, clock);
  std::vector<std::chrono::milliseconds> backoff{std::chrono::milliseconds(1)};
  CountingStore counting(store);
  DownloadContext context{counting, locations, throttle, key, backoff, clock};
  // A concurrency of 0 still gets one worker, as the maximum of 1 below shows.
  auto totals = spawn_restore_workers(jobs, 0, context);
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_EQ(totals->count, 3u);
  EXPECT_EQ(counting.most(), 1);
  for (const DownloadJob& job : jobs) EXPECT_TRUE(fs::exists(job.path));
  ASSERT_TRUE(spawn_restore_workers(jobs, 20, context));
  // Twenty workers are allowed but there are only three jobs, so no more than three downloads
  // overlap. The maximum from the first run is included, and at 1 it does not disturb the bound.
  EXPECT_LE(counting.most(), 3);
  // An empty job list is a success with nothing counted.
  EXPECT_EQ(spawn_restore_workers({}, 8, context)->count, 0u);

  // A job whose object cannot be written fails with the write's text.
  std::vector<DownloadJob> unwritable{{jobs[0].name, dir / "missing" / "x.bin"}};
  EXPECT_TRUE(error_of(spawn_restore_workers(unwritable, 4, context)).text().starts_with("failed to write encrypted chunk: "));
}

// Whole copies of a file, files that begin alike and end apart, and a file
// repeating one chunk: each chunk is downloaded once and written everywhere.
TEST_F(MemoryRestoreTest, AChunkManyFilesHoldIsDownloadedOnce) {
  fs::create_directories(parent);
  // This block occurs 18 times in the project: in eight copies, in eight variants and twice in
  // repeat.psd.
  std::string block = random_content(4'194'304, 7);
  for (int i = 0; i < 8; ++i) {
    write_project_file(project / "copies" / ("c" + std::to_string(i) + ".psd"), block + "tail");
    write_project_file(project / "variants" / ("v" + std::to_string(i) + ".psd"), block + random_content(900 + i, 20 + i));
  }
  write_project_file(project / "repeat.psd", block + block);
  StoredBackup stored = back_up();
  int before = memory.calls("get_file");
  auto restored = restore(stored.reference, run(true));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree_digest(*restored), tree_digest(project));
  // One download for the manifest and one for each distinct chunk, however many files need it.
  EXPECT_EQ(memory.calls("get_file") - before, 1 + static_cast<int>(stored.chunks.size()));
  auto items = stored_items(hub);
  ASSERT_TRUE(items);
  for (const CloudTransferItem& item : items->at("folder-target")) EXPECT_EQ(item.status, "downloaded") << item.name;
}

// A download failing for good mid-way while later chunks wait for their
// turn: none of those is fetched after it, and the folder given empty is
// left empty, with nothing beside it.
TEST_F(MemoryRestoreTest, AFailureMidwayStopsTheChunksStillWaiting) {
  fs::create_directories(parent);
  for (int i = 0; i < 8; ++i)
    write_project_file(project / "art" / (std::to_string(i) + ".psd"), random_content(4'500'000, 30 + i));
  StoredBackup stored = back_up();
  // Two chunks for each of the eight large files. With seven fetched before the failure, at least
  // nine are left, of which one fails and the others are still waiting.
  ASSERT_GE(stored.chunks.size(), 16u);
  struct Case {
    std::uint32_t concurrency;
    int most_downloads;  // from the manifest on
  };
  // One worker makes exactly nine calls: the manifest, seven chunks and the one that fails. With
  // three workers the other two may each have a download under way at that moment, which allows 9
  // + 2 = 11.
  for (const Case& c : {Case{1, 9}, Case{3, 11}}) {
    // The folder counts as given by the user, so the failed restore must empty it but not remove
    // it. In the second round it is still there and this call changes nothing.
    fs::create_directories(parent / "Book Project");
    RestoreRun limited{store(), key_file, device, {c.concurrency, 0}, {}, clock(), lock_options};
    int before = memory.calls("get_file");
    // The manifest and seven chunks come down; the next download fails.
    memory.fail_call("get_file", 9, "notAuthorized::not connected to the cloud target");
    EXPECT_EQ(error_of(restore(stored.reference, limited)), "notAuthorized::not connected to the cloud target");
    int downloads = memory.calls("get_file") - before;
    EXPECT_GE(downloads, 9) << c.concurrency;
    EXPECT_LE(downloads, c.most_downloads) << c.concurrency;
    EXPECT_TRUE(fs::is_empty(parent / "Book Project"));
    // "Book Project" is the only entry, so no staging folder was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
    EXPECT_TRUE(leftover_downloads().empty());
    EXPECT_TRUE(list_folder_at_path(layout(), locks_folder_path(backup_id)).value().empty());
  }
}

// The user's transfer limit bounds the downloads in flight, one included.
TEST_F(MemoryRestoreTest, DownloadsInFlightStayWithinTheConcurrency) {
  fs::create_directories(parent);
  for (int i = 0; i < 6; ++i)
    write_project_file(project / "art" / (std::to_string(i) + ".psd"), random_content(4'300'000, 50 + i));
  StoredBackup stored = back_up();
  for (std::uint32_t concurrency : {1u, 3u}) {
    // A new counter for each round, so the maximum of one concurrency does not carry over to the
    // next.
    CountingStore counting(memory);
    RestoreRun limited{counting, key_file, device, {concurrency, 0}, {}, clock(), lock_options};
    auto restored = restore(stored.reference, limited);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(tree_digest(*restored), tree_digest(project));
    // Shows that the downloads really went through the counting store; with a maximum of 0 the
    // upper bound would hold without proving anything.
    EXPECT_GE(counting.most(), 1);
    EXPECT_LE(counting.most(), static_cast<int>(concurrency));
    fs::remove_all(*restored);
  }
}

}  // namespace
