// The stored-data browser and the exclusive folder deletion through the real
// plugin runtime and the reference backup target, in both of its variants
// (folders with props of their own, and with "_meta" files instead).

#include "cloud_memory_store.hpp"
#include "base/civil_time.hpp"
#include "plugin/registry.hpp"
#include "plugin_test_support.hpp"
#include "stored_data/cloud_folder_delete.hpp"
#include "stored_data/cloud_tree.hpp"
#include "temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "error_of.hpp"

using namespace corvane;
using namespace corvane::testkit;
namespace fs = std::filesystem;

namespace {

// The managed key is key_a, written in upper case by its key file; this
// device is device_a.
const std::string key_a = "abcdef0123456789abcdef0123456789";
const std::string key_b(32, 'c');
const std::string device_a(32, 'a');
const std::string device_b(32, 'b');
const std::string project_1(32, '1');
const std::string project_2(32, '9');
const BackupKey backup_key = [] {
  BackupKey key;
  key.fill(0x5a);
  return key;
}();

// Views the characters of text without copying them, so the buffer must outlive the span. A
// temporary works as an argument, as in bytes(std::string(i + 1, 'x')), because it lives until the
// whole call has ended.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Base for the tests that run against the compiled reference plugin: install puts a variant under
// the host's plugin folder and wraps it as a store. Where the build has no such plugin, SetUp
// skips the test.
class ReferenceTarget : public ::testing::Test {
 protected:
  // Installs a variant as the build made it, signed with the build's test key.
  PluginCloudStore install(const std::string& variant) {
#ifdef CORVANE_FOLDER_TARGET_DIR
    fs::path built = fs::path(CORVANE_FOLDER_TARGET_DIR) / variant;
    make_signed_plugin(host.plugins_folder / variant, read_text(built / "plugin.toml"), read_bytes(built / "main.wasm"),
                       dir / (variant + ".zip"));
#endif
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void. A
    // plugin that is not found fails the test here and goes on with default permissions instead of
    // reading an empty result.
    auto info = plugin::find_plugin_by_name(host.plugins_folder, variant);
    EXPECT_TRUE(info) << variant;
    return PluginCloudStore(host, variant, info ? info->permissions : plugin::PermissionsSection{});
  }
  void SetUp() override {
#ifndef CORVANE_FOLDER_TARGET_DIR
    // This returns from this SetUp alone; a derived SetUp has to check IsSkipped() before it goes
    // on to install anything.
    GTEST_SKIP() << "the reference backup target is not part of this build";
#endif
  }

  // Declared before host, whose initialiser uses it; members are destroyed in reverse, so the
  // folder outlives the host.
  TempDir dir;
  plugin::PluginHost host{dir / "plugins"};
  FakeCloudClock clock;  // the lock's settle waits and heartbeats, without waiting
};

// Runs each test once per plugin variant; GetParam() is the variant's folder name in the build and
// its plugin name at the same time.
class BothVariants : public ReferenceTarget, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ReferenceTarget::SetUp();
    if (IsSkipped()) return;
    store.emplace(install(GetParam()));
  }
  CloudLayout layout(const std::string& key) { return new_cloud_layout(*store, key, clock); }
  // A failed listing is recorded as a test failure and answered with an empty page, so callers
  // check the size with ASSERT_EQ or use at(), which throws, instead of indexing blindly.
  BrowserPage<TreeNode> list(const CloudPath& path) {
    auto page = list_cloud_tree_page(*store, context, path, std::nullopt);
    EXPECT_TRUE(page) << page.error();
    return page.value_or(BrowserPage<TreeNode>{});
  }
  std::vector<std::string> labels(const CloudPath& path) {
    std::vector<std::string> out;
    for (const TreeNode& node : list(path).items) out.push_back(node.label);
    return out;
  }
  // The false asks for a lookup that creates nothing, so an empty result means the folder is
  // absent.
  bool exists(const std::string& key, const CloudPath& path) {
    CloudLayout fresh = layout(key);
    return resolve_cloud_folder(fresh, path, false).value().has_value();
  }
  // Two projects of another device, and one of this device, under the key.
  void fill(const std::string& key) {
    // An ASSERT in here leaves fill, not the calling test, which would then run on with fewer
    // folders.
    CloudLayout on = layout(key);
    for (const CloudPath& project : {project_folder_path(key, device_b, project_1, 0),
                                     project_folder_path(key, device_b, project_1, 1),
                                     project_folder_path(key, device_a, project_2, 0)})
      ASSERT_TRUE(put_file_at_path(on, project, "g-1", bytes("manifest")));
  }

  // Empty until SetUp has installed the variant, because the store is built from the installed
  // plugin.
  std::optional<PluginCloudStore> store;
  // The backup ID is key_a in upper case, so a match against a folder name has to ignore case. A
  // test resets key and backup_id to see what the tree loses without them.
  TreeContext context{.backup_id = "ABCDEF0123456789ABCDEF0123456789", .key = backup_key,
                      .device = DeviceIdentity{.device_id = device_a, .name = "Studio | Mac"}};
};

INSTANTIATE_TEST_SUITE_P(ReferenceTarget, BothVariants, ::testing::Values("folder-target", "folder-target-meta"));

// Builds two keys, one with two devices, and lists the tree level by level, first with the full
// context and then with the key and backup ID taken away.
TEST_P(BothVariants, TheTreeShowsLabelsAndFlagsPerPathShape) {
  CloudLayout on = layout(key_a);
  ASSERT_TRUE(ensure_key_folder(on, device_a, "Desk"));
  ASSERT_TRUE(write_folder_meta(on, device_folder_path(key_a, device_a), {{"name", std::string("Desk")}}));
  CloudPath named = project_folder_path(key_a, device_b, project_1, 0);
  ASSERT_TRUE(write_folder_meta(on, named, encode_cloud_project_name(backup_key, "Illustrations 2024").value()));
  // Index 2 and no metadata: the label below falls back to the first eight digits and the index
  // plus one, 99999999 (3).
  ASSERT_TRUE(resolve_cloud_folder(on, project_folder_path(key_a, device_b, project_2, 2), true));
  ASSERT_TRUE(put_file_at_path(on, named, "current", bytes("c")));
  ASSERT_TRUE(put_file_at_path(on, named, "g-3", bytes("g3")));
  CloudLayout other = layout(key_b);
  ASSERT_TRUE(ensure_key_folder(other, device_b, "Laptop"));

  auto keys = list({"keys"}).items;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].label, "abcdef01");
  EXPECT_TRUE(keys[0].current_key) << "the backup ID matches without regard to case";
  EXPECT_EQ(keys[0].meta.at("kind"), "key");
  EXPECT_EQ(keys[0].meta.at("created_by_name"), "Desk");
  // Opening a key node goes straight to its devices folder, past the key folder's own level.
  EXPECT_EQ(keys[0].children, devices_folder_path(key_a));
  EXPECT_FALSE(keys[1].current_key);
  EXPECT_TRUE(keys[0].can_delete && keys[1].can_delete);

  auto devices = list(devices_folder_path(key_a)).items;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].label, "Desk");
  EXPECT_TRUE(devices[0].this_device);
  EXPECT_EQ(devices[1].label, "");
  EXPECT_FALSE(devices[1].this_device);
  EXPECT_TRUE(devices[1].can_delete);

  EXPECT_EQ(labels(device_folder_path(key_a, device_b)),
            (std::vector<std::string>{"Illustrations 2024", "プロジェクト 99999999 (3)"}));

  auto manifests = list(named).items;  // a "_meta" file, where there is one, is not shown
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[0].label, "current");
  EXPECT_FALSE(manifests[0].can_delete);
  EXPECT_EQ(manifests[0].size, 1u);
  EXPECT_EQ(manifests[1].generation, 3u);
  EXPECT_TRUE(manifests[1].can_delete);
  EXPECT_EQ(manifests[1].kind, "manifest");

  // Without the cached key the sealed name shows its fallback; without a
  // key file nothing below the key folder may be deleted.
  context.key.reset();
  // Index 0 adds no number in brackets to the fallback label.
  EXPECT_EQ(labels(device_folder_path(key_a, device_b)).at(0), "プロジェクト 11111111");
  context.backup_id.reset();
  EXPECT_FALSE(list(devices_folder_path(key_a)).items.at(0).can_delete);
  EXPECT_TRUE(list({"keys"}).items.at(0).can_delete);
}

// Despite its name, acquire_cloud_lock with a path also deletes the folder at that path while it
// holds the lock, then releases it. The steps share one store: the record left by the device
// deletion is what refuses the backup later on.
TEST_P(BothVariants, FoldersAreDeletedUnderTheExclusiveLockWithRecordsForKeysAndDevices) {
  fill(key_a);
  // A project folder goes without a record.
  ASSERT_TRUE(acquire_cloud_lock(*store, context.device, key_a, project_folder_path(key_a, device_b, project_1, 1), clock));
  EXPECT_FALSE(exists(key_a, project_folder_path(key_a, device_b, project_1, 1)));
  EXPECT_TRUE(exists(key_a, project_folder_path(key_a, device_b, project_1, 0)));
  EXPECT_TRUE(list(revoked_folder_path()).items.empty());

  // A device folder leaves a record with the deleting device's names.
  ASSERT_TRUE(acquire_cloud_lock(*store, context.device, key_a, device_folder_path(key_a, device_b), clock));
  EXPECT_FALSE(exists(key_a, device_folder_path(key_a, device_b)));
  EXPECT_TRUE(exists(key_a, project_folder_path(key_a, device_a, project_2, 0)));
  auto records = list(revoked_folder_path()).items;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label, "d-" + device_b);
  EXPECT_EQ(records[0].kind, "revoked");
  EXPECT_EQ(records[0].meta.at("kind"), "revoked");
  EXPECT_EQ(records[0].meta.at("revoked_by"), device_a);
  EXPECT_EQ(records[0].meta.at("revoked_by_name"), "Studio | Mac");
  // Kept for the refusal below, whose text has to repeat the record's time unchanged.
  const std::string revoked_at = records[0].meta.at("revoked_at");
  EXPECT_TRUE(base::parse_rfc3339_ms(revoked_at)) << revoked_at;
  CloudLayout on_a = layout(key_a);
  EXPECT_TRUE(list_folder_at_path(on_a, locks_folder_path(key_a)).value().empty()) << "the lock is released";

  // That device, backing up under any key, is refused before its body runs.
  bool ran = false;
  auto backup = acquire_cloud_lock_and_run_2(
      *store, key_b, DeviceIdentity{.device_id = device_b, .name = "Laptop"},
      [&](const CloudLayout&, const CloudLockHold&) -> ErrorOr<void> {
        ran = true;
        return {};
      },
      clock);
  // The bar separates the fields, so the one in the device's name turns into a space, giving three
  // in a row; the record itself keeps it.
  EXPECT_EQ(error_of(backup), "deviceRevoked::d-" + device_b + "|Studio   Mac|" + revoked_at);
  EXPECT_FALSE(ran);
  CloudLayout on_b = layout(key_b);
  EXPECT_TRUE(list_folder_at_path(on_b, locks_folder_path(key_b)).value().empty());

  // A whole key folder needs no key file, and leaves the key's record.
  fill(key_b);
  ASSERT_TRUE(acquire_cloud_lock(*store, context.device, std::nullopt, key_folder_path(key_b), clock));
  EXPECT_FALSE(exists(key_b, key_folder_path(key_b)));
  // The revoked folder lies outside keys, so both records outlast the folders they speak of.
  EXPECT_EQ(labels(revoked_folder_path()), (std::vector<std::string>{"d-" + device_b, "k-" + key_b}));
}

TEST_P(BothVariants, ALiveLockOfAnotherDeviceBlocksADeletionAndLocksCanBeCleared) {
  fill(key_a);
  CloudLayout on = layout(key_a);
  std::string locks = resolve_cloud_folder(on, locks_folder_path(key_a), true).value().value();
  ASSERT_TRUE(store->put_file(locks, "shared-" + device_b + "-0011223344556677", std::nullopt, bytes("0")));
  ASSERT_TRUE(store->put_file(locks, "exclusive-" + device_b + "-8899aabbccddeeff", std::nullopt, bytes("3")));
  ASSERT_TRUE(store->put_file(locks, "readme", std::nullopt, bytes("not a lock")));
  ASSERT_TRUE(store->create_folder(locks, "shared-folder", {}));

  EXPECT_EQ(error_of(acquire_cloud_lock(*store, context.device, key_a, device_folder_path(key_a, device_b), clock)),
            cloud_busy_error);
  EXPECT_TRUE(exists(key_a, device_folder_path(key_a, device_b)));
  EXPECT_TRUE(list(revoked_folder_path()).items.empty());

  // Two of the four entries count as locks: readme lacks the prefix, and shared-folder has it but
  // is a folder.
  EXPECT_EQ(clear_lock_objects(on).value(), 2u);
  std::vector<std::string> left;
  auto listed = list_folder_at_path(on, locks_folder_path(key_a));
  ASSERT_TRUE(listed) << listed.error();
  for (const CloudEntry& entry : *listed) left.push_back(entry.name);
  EXPECT_EQ(left, (std::vector<std::string>{"readme", "shared-folder"}));
  EXPECT_TRUE(acquire_cloud_lock(*store, context.device, key_a, device_folder_path(key_a, device_b), clock));
}

// ---- the raw view

class RawThroughPlugin : public ReferenceTarget {
 protected:
  void SetUp() override {
    ReferenceTarget::SetUp();
    if (IsSkipped()) return;
    store.emplace(install("folder-target"));
    root = store->root().value();
    // Two folders and a file of one name at the storage root; the older
    // folder holds a dozen files, one of them twice.
    older = store->create_folder(root, "loose", {}).value().handle;
    // create_folder does not reuse an existing name; it makes a second folder with its own handle.
    newer = store->create_folder(root, "loose", {}).value().handle;
    ASSERT_TRUE(store->put_file_no_replace(root, "loose", bytes("file")));
    ASSERT_TRUE(store->put_file_no_replace(newer, "kept", bytes("x")));
    for (int i = 0; i < 12; ++i)
      ASSERT_TRUE(store->put_file_no_replace(older, fmt::format("f{:02}", i), bytes(std::string(i + 1, 'x'))));
    // Ten bytes against the one byte of the first f00, so a size tells the copies apart.
    ASSERT_TRUE(store->put_file_no_replace(older, "f00", bytes("later copy")));
  }

  std::optional<PluginCloudStore> store;
  std::string root, older, newer;
};

TEST_F(RawThroughPlugin, TheRawViewShowsTheOldestOfSameNamedEntries) {
  auto top = list_raw_page(*store, {}, std::nullopt).value();
  ASSERT_EQ(top.items.size(), 2u) << "the two folders count once, the file beside them";
  EXPECT_EQ(top.items[0].path, CloudPath{"loose"});
  // The order of the folder and the file is left open; they just have to differ in kind.
  EXPECT_NE(top.items[0].is_folder, top.items[1].is_folder);

  // The path leads into the older folder, so kept from the newer one is missing from the list.
  auto inside = list_raw_page(*store, {"loose"}, std::nullopt).value();
  ASSERT_EQ(inside.items.size(), 12u);
  EXPECT_EQ(inside.items[0].path, (CloudPath{"loose", "f00"}));
  EXPECT_EQ(inside.items[0].size, 1u) << "the first copy of f00 is the oldest";
  EXPECT_TRUE(inside.items[0].modified_ms);
  EXPECT_FALSE(inside.next_page_token);
  EXPECT_TRUE(list_raw_page(*store, {"loose", "f03"}, std::nullopt).value().items.empty()) << "a file is no folder";
}

TEST_F(RawThroughPlugin, ManyPathsAreDeletedOnAtMostSixWorkersWithProgress) {
  DeletionWatch watch(*store);
  std::vector<CloudPath> paths;
  for (int i = 0; i < 12; ++i) paths.push_back({"loose", fmt::format("f{:02}", i)});
  // A repeated path adds no work: 12 names plus the second copy of f00 make the total of 13.
  paths.push_back({"loose", "f03"});
  std::vector<DeleteProgress> reports;
  auto deleted = delete_raw_paths(watch, paths, [&](const DeleteProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 13u) << "both copies of f00";
  EXPECT_LE(watch.most_at_once(), 6);
  EXPECT_LE(watch.threads(), 6u);
  EXPECT_GE(watch.threads(), 2u);
  // One report at the start, two per item and one at the end: 1 + 26 + 1 = 28.
  ASSERT_EQ(reports.size(), 1u + 2 * 13u + 1u);
  EXPECT_EQ(reports.front(), (DeleteProgress{.phase = "deleting", .total = 13}));
  EXPECT_EQ(reports.back(), (DeleteProgress{.phase = "deleting", .total = 13, .completed = 13, .finished = true}));
  EXPECT_TRUE(store->list_children(older, std::nullopt, 100).value().entries.empty());
  // The paths led into the oldest loose, so the newer folder still has kept.
  EXPECT_EQ(store->list_children(newer, std::nullopt, 100).value().entries.size(), 1u);

  // One path names both folders and the file: all three go.
  EXPECT_EQ(delete_raw_path(*store, {"loose"}).value(), 3u);
  EXPECT_TRUE(list_raw_page(*store, {}, std::nullopt).value().items.empty());
}

}  // namespace
