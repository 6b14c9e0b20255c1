// The stored-data browser on the in-memory store: tree nodes per path shape,
// the raw view above the layout, raw deletions (one path, or many on at most
// six workers with progress reports) and the per-key project lists.

#include "cloud_memory_store.hpp"
#include "stored_data/cloud_tree.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <atomic>
#include <new>
#include <thread>

using namespace corvane;
using namespace std::chrono_literals;
using testkit::MemoryCloudStore;

namespace {

const std::string key_a = "0123456789abcdef0123456789abcdef";
const std::string key_b(32, 'c');
const std::string device_a(32, 'a');
const std::string device_b(32, 'b');
const std::string project_1 = "11111111222222223333333344444444";
const std::string project_2 = "99999999888888887777777766666666";
const BackupKey backup_key = [] {
  BackupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();

// Turns the sealed form of a project name into plain props for a folder. The update holds optional
// values, and an entry without one has nothing to store, so it is left out.
CloudProps sealed_name(std::string_view name) {
  CloudProps props;
  CloudPropsUpdate update = encode_cloud_project_name(backup_key, name).value();
  for (const auto& [k, v] : update)
    if (v) props[k] = *v;
  return props;
}

// Each test runs twice, on a store that keeps props on folders and on one that does not, where
// metadata lives in a _meta file. Listings should look the same either way.
struct TreeTest : ::testing::TestWithParam<bool> {
  MemoryCloudStore store{GetParam()};  // with and without folder props
  TreeContext context{.backup_id = "0123456789ABCDEF0123456789abcdef", .key = backup_key,
                      .device = DeviceIdentity{.device_id = device_a, .name = "Desk"}};

  // Creates the folder where it is missing and returns its handle, which lets a test add entries
  // the layout itself would not make. The layout is for key_a, but the path decides the place, so
  // a folder of key_b is made with it too.
  std::string folder(const CloudPath& path) {
    CloudLayout layout = new_cloud_layout(store, key_a);
    return resolve_cloud_folder(layout, path, true).value().value();
  }
  // A folder with metadata, where this store keeps it.
  std::string folder_with_meta(const CloudPath& path, const CloudProps& meta) {
    std::string handle = folder(path);
    CloudPropsUpdate update(meta.begin(), meta.end());
    CloudLayout layout = new_cloud_layout(store, key_a);
    EXPECT_TRUE(write_folder_meta(layout, path, update));
    return handle;
  }
  // Without a token this asks for the first page. A failed listing is recorded as a test failure
  // and handed on as an empty page.
  BrowserPage<TreeNode> list(const CloudPath& path, const std::optional<std::string>& token = std::nullopt) {
    auto page = list_cloud_tree_page(store, context, path, token);
    EXPECT_TRUE(page) << page.error();
    return page.value_or(BrowserPage<TreeNode>{});
  }
};

INSTANTIATE_TEST_SUITE_P(FolderProps, TreeTest, ::testing::Bool());

// Five entries lie under keys and two are shown: the name with upper-case digits, the file and the
// unrelated folder are passed over without an error.
TEST_P(TreeTest, KeyNodesShowOnlyWellFormedKeyFolders) {
  folder_with_meta(key_folder_path(key_a), {{"created_by_name", "Desk"}});
  folder(key_folder_path(key_b));
  std::string keys = folder({"keys"});
  store.add(keys, "k-" + std::string(32, 'C'), true);  // upper-case digits
  store.add(keys, "k-" + std::string(32, 'd'), false);  // a file
  store.add(keys, "notes", true);

  auto page = list({"keys"});
  ASSERT_EQ(page.items.size(), 2u);
  const TreeNode& mine = page.items[0];
  EXPECT_EQ(mine.path, (CloudPath{"keys", "k-" + key_a}));
  EXPECT_EQ(mine.kind, "key");
  EXPECT_EQ(mine.label, "01234567");
  EXPECT_EQ(mine.children, (CloudPath{"keys", "k-" + key_a, "devices"}));
  EXPECT_EQ(mine.meta.at("created_by_name"), "Desk");
  EXPECT_TRUE(mine.current_key) << "the backup ID matches without regard to case";
  EXPECT_TRUE(mine.can_delete);
  EXPECT_FALSE(mine.this_device);
  EXPECT_FALSE(page.items[1].current_key);
  EXPECT_TRUE(page.items[1].can_delete) << "any key folder may be deleted";
  EXPECT_FALSE(page.next_page_token);
}

TEST_P(TreeTest, DeviceAndProjectNodesFollowTheManagedKeyAndThisDevice) {
  folder_with_meta(device_folder_path(key_a, device_a), {{"name", "Desk"}});
  folder(device_folder_path(key_a, device_b));
  folder_with_meta(project_folder_path(key_a, device_b, project_1, 0), sealed_name("Illustrations 2024"));
  // name_enc0 holds text that does not open with the key, so this project shows the fallback label
  // rather than failing the listing.
  folder_with_meta(project_folder_path(key_a, device_b, project_2, 2), {{"name_enc0", "not sealed"}});
  std::string device_folder = folder(device_folder_path(key_a, device_b));
  // Index 0 is written without a suffix, so x0 is no valid project name; the next entry has the
  // right name but is a file.
  store.add(device_folder, "p-" + project_1 + "x0", true);
  store.add(device_folder, "p-" + project_1, false);

  auto devices = list(devices_folder_path(key_a));
  ASSERT_EQ(devices.items.size(), 2u);
  EXPECT_EQ(devices.items[0].label, "Desk");
  EXPECT_TRUE(devices.items[0].this_device);
  EXPECT_EQ(devices.items[1].label, "") << "no name in the metadata";
  EXPECT_FALSE(devices.items[1].this_device);
  for (const TreeNode& node : devices.items) {
    EXPECT_EQ(node.kind, "device");
    EXPECT_EQ(node.children, node.path);
    EXPECT_TRUE(node.current_key && node.can_delete);
  }

  auto projects = list(device_folder_path(key_a, device_b));
  ASSERT_EQ(projects.items.size(), 2u);
  EXPECT_EQ(projects.items[0].kind, "project");
  EXPECT_EQ(projects.items[0].label, "Illustrations 2024");
  EXPECT_EQ(projects.items[1].label, "プロジェクト 99999999 (3)");
  EXPECT_EQ(projects.items[1].children, projects.items[1].path);
  EXPECT_FALSE(projects.items[0].this_device);

  // Without the cached key the name cannot be read; without a key file
  // nothing under the key may be deleted.
  context.key.reset();
  EXPECT_EQ(list(device_folder_path(key_a, device_b)).items[0].label, "プロジェクト 11111111");
  context.backup_id.reset();
  for (const TreeNode& node : list(device_folder_path(key_a, device_b)).items)
    EXPECT_FALSE(node.current_key || node.can_delete);
  EXPECT_FALSE(list(devices_folder_path(key_a)).items[0].can_delete);
  EXPECT_TRUE(list({"keys"}).items[0].can_delete);
}

// Seven entries go in and three come out as nodes. A generation needs a file named g- with a
// number that fits 64 bits; current is listed but may not be deleted.
TEST_P(TreeTest, ManifestNodesAreFilesAndOnlyGenerationsAreDeletable) {
  CloudPath project = project_folder_path(key_a, device_a, project_1, 0);
  std::string handle = folder(project);
  store.add(handle, "current", false, Bytes(5));
  store.add(handle, "g-0", false, Bytes(3));
  store.add(handle, "g-7", true);
  store.add(handle, "g-", false);
  // This is 2 to the power of 64, one more than the largest generation, so it is skipped instead
  // of wrapping to 0.
  store.add(handle, "g-18446744073709551616", false);
  // One leading plus is accepted, so this is listed as generation 12.
  store.add(handle, "g-+12", false);
  store.add(handle, "stray", false);

  auto page = list(project);
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[0].label, "current");
  EXPECT_FALSE(page.items[0].can_delete);
  EXPECT_EQ(page.items[0].generation, std::nullopt);
  EXPECT_EQ(page.items[0].size, 5u);
  EXPECT_EQ(page.items[1].generation, 0u);
  EXPECT_TRUE(page.items[1].can_delete);
  EXPECT_EQ(page.items[2].generation, 12u);
  for (const TreeNode& node : page.items) {
    EXPECT_EQ(node.kind, "manifest");
    EXPECT_EQ(node.children, std::nullopt);
    EXPECT_TRUE(node.meta.empty());
    EXPECT_TRUE(node.current_key);
  }
}

// Unlike keys and projects, entries here are not filtered by name or kind: the folder odd is
// listed beside a proper record.
TEST_P(TreeTest, RevocationRecordsAreListedWhateverTheirNames) {
  std::string revoked = folder(revoked_folder_path());
  store.add(revoked, "d-" + device_b, false, {}, std::nullopt, std::nullopt,
            CloudProps{{"kind", "revoked"}, {"revoked_by_name", "Desk"}});
  store.add(revoked, "odd", true);
  auto page = list(revoked_folder_path());
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].kind, "revoked");
  EXPECT_EQ(page.items[0].label, "d-" + device_b);
  EXPECT_EQ(page.items[0].meta.at("revoked_by_name"), "Desk");
  EXPECT_FALSE(page.items[0].can_delete || page.items[0].current_key);
  EXPECT_EQ(page.items[1].label, "odd");
  // A path below a record is accepted and shows nothing, even where a
  // folder of that name holds entries.
  store.add(store.children_of(revoked)[1].handle, "inside", false);
  auto below = list({"revoked", "odd"});
  EXPECT_TRUE(below.items.empty());
  EXPECT_FALSE(below.next_page_token);
}

// Paging counts stored entries before the filter. The junk folders use up the first page, so it
// has no nodes and still a token: a caller has to go on until the token is missing, not until a
// page is empty.
TEST_P(TreeTest, PagesPassTheTokenOnEvenWhenEverythingWasSkipped) {
  std::string keys = folder({"keys"});
  for (int i = 0; i < 100; ++i) store.add(keys, "junk" + std::to_string(i), true);
  folder(key_folder_path(key_a));
  auto first = list({"keys"});
  EXPECT_TRUE(first.items.empty());
  ASSERT_TRUE(first.next_page_token);
  auto second = list({"keys"}, first.next_page_token);
  ASSERT_EQ(second.items.size(), 1u);
  EXPECT_FALSE(second.next_page_token);

  folder(locks_folder_path(key_a));
  store.add(folder(locks_folder_path(key_a)), "shared-x-1", false);
  EXPECT_TRUE(list(locks_folder_path(key_a)).items.empty());
  EXPECT_TRUE(list(chunks_folder_path(key_a)).items.empty()) << "a missing folder lists as empty";
}

TEST_P(TreeTest, BadPathsAndUnreadableMetadataFailTheListing) {
  EXPECT_EQ(testkit::error_of(list_cloud_tree_page(store, context, {"keys", "K"}, std::nullopt)),
            "invalidCloudPath::keys/K");
  EXPECT_EQ(testkit::error_of(list_cloud_tree_page(store, context, {"crv2"}, std::nullopt)), "invalidCloudPath::crv2");
  std::string device = store.add(folder(devices_folder_path(key_a)), "d-" + device_b, true);
  // A store with folder props has no metadata file to spoil, so there the listing call itself is
  // made to fail. In the other, _meta holds [], which is JSON but not an object.
  if (GetParam()) {
    store.fail_call("list_children", 1, "cloudServerError::500");
  } else {
    store.add(device, "_meta", false, Bytes{'[', ']'});
  }
  auto failed = list_cloud_tree_page(store, context, devices_folder_path(key_a), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with(GetParam() ? "cloudServerError::500" : "invalid folder metadata: "))
      << failed.error();
}

TEST(TreeNames, GenerationNamesAndFallbackLabels) {
  // The largest 64-bit value, 18446744073709551615, is still read and the next number up is
  // refused. One plus may stand before the digits, a minus may not, and text after them means no
  // number.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"g-0", 0},          {"g-+5", 5},  {"g-18446744073709551615", 18446744073709551615ull},
      {"g-", std::nullopt}, {"g-+", std::nullopt}, {"g--1", std::nullopt}, {"g-1x", std::nullopt},
      {"g-18446744073709551616", std::nullopt}, {"current", std::nullopt}, {"G-1", std::nullopt}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(parse_generation_name(name), expected) << name;
  EXPECT_EQ(project_fallback_label(project_2), "プロジェクト 99999999");
}

TEST(TreeJson, NodesAndPagesCarryNullsWhereValuesAreMissing) {
  BrowserPage<TreeNode> page{.items = {TreeNode{.path = {"keys", "k-x"}, .kind = "key", .label = "x"}}};
  nlohmann::json out = to_json_value(page);
  // at throws for a key that is missing, so these lines prove that the key is written out as null.
  EXPECT_TRUE(out.at("next_page_token").is_null());
  const nlohmann::json& node = out.at("items").at(0);
  EXPECT_TRUE(node.at("children").is_null());
  EXPECT_TRUE(node.at("generation").is_null());
  EXPECT_TRUE(node.at("meta").is_object());
  EXPECT_EQ(node.at("path"), nlohmann::json::array({"keys", "k-x"}));
}

// ---- the raw view

struct RawTest : ::testing::Test {
  // Four entries at the root, three of them named a: two folders and a file. The last number
  // orders them by age; store comes first because the other initialisers use it.
  MemoryCloudStore store;
  std::string crv2 = store.add("root", "crv2", true, {}, 10);
  std::string a_old = store.add("root", "a", true, {}, 5);
  std::string a_new = store.add("root", "a", true, {}, 6);
  std::string a_file = store.add("root", "a", false, Bytes(4), 1);
};

// Same-named entries are merged per kind: the file a has the smallest time, 1, and still does not
// hide the folder a, while of the two folders (5 and 6) one remains.
TEST_F(RawTest, TheRawViewListsTheOldestOfSameNamedEntries) {
  store.add(a_old, "inner", false, Bytes(2), 3, 40);
  store.add(a_new, "other", false);
  auto root = list_raw_page(store, {}, std::nullopt).value();
  ASSERT_EQ(root.items.size(), 3u);
  EXPECT_EQ(root.items[0].path, CloudPath{"crv2"});
  EXPECT_EQ(root.items[1].path, CloudPath{"a"});
  EXPECT_TRUE(root.items[1].is_folder);
  EXPECT_FALSE(root.items[2].is_folder) << "a file and a folder of one name both stay";
  EXPECT_EQ(root.items[2].size, 4u);

  auto inside = list_raw_page(store, {"a"}, std::nullopt).value();
  ASSERT_EQ(inside.items.size(), 1u);
  EXPECT_EQ(inside.items[0].path, (CloudPath{"a", "inner"}));
  EXPECT_EQ(inside.items[0].modified_ms, 40);

  std::string only_file = store.add(crv2, "f", false);
  (void)only_file;
  auto file_page = list_raw_page(store, {"crv2", "f"}, std::nullopt).value();
  EXPECT_TRUE(file_page.items.empty());
  EXPECT_FALSE(file_page.next_page_token);
  // A missing path is an empty page, not an error, but a slash inside a segment is refused.
  EXPECT_TRUE(list_raw_page(store, {"nothing", "here"}, std::nullopt).value().items.empty());
  EXPECT_EQ(testkit::error_of(list_raw_page(store, {"a/b"}, std::nullopt)), "invalidCloudPath::a/b");
}

TEST_F(RawTest, ARawPathDeletesEveryEntryOfItsName) {
  // Deleting takes every match, both folders and the file, though the raw view shows one of the
  // folders. Repeating it finds nothing and still succeeds with 0.
  EXPECT_EQ(delete_raw_path(store, {"a"}).value(), 3u);
  EXPECT_EQ(delete_raw_path(store, {"a"}).value(), 0u);
  EXPECT_EQ(testkit::error_of(delete_raw_path(store, {})), storage_root_delete_error);
  store.add("root", "b", false);
  std::string second = store.add("root", "b", false);
  // The count starts here, so the three deletions above do not use it up and the first b fails.
  // Even a notFound answer ends the run.
  store.fail_call("delete", 1, "notFound::gone");
  EXPECT_EQ(testkit::error_of(delete_raw_path(store, {"b"})), "notFound::gone");
  EXPECT_TRUE(store.object(second)) << "entries after the failure are not attempted";
}

TEST(RawPaths, NormalisingKeepsOnlyTheOutermostPaths) {
  // Paths are compared by whole segments, so a covers a/b but not ab. An outer path also wins when
  // it comes later, as b does over b/c.
  EXPECT_EQ(normalize_raw_paths({{"a"}, {"a", "b"}, {"a"}, {"ab"}, {"b", "c"}, {"b"}}),
            (std::vector<CloudPath>{{"a"}, {"ab"}, {"b"}}));
  EXPECT_EQ(normalize_raw_paths({{"x", "y"}, {}}), (std::vector<CloudPath>{{}}));
}

TEST(RawDeleteMany, DeletesOnAtMostSixWorkersAndReportsEveryStep) {
  MemoryCloudStore memory;
  // 30 files share 15 names, so each path matches two items and the total is 30, not 15.
  for (int i = 0; i < 30; ++i) memory.add("root", "f" + std::to_string(i % 15), false);
  testkit::DeletionWatch store(memory, 5ms);
  std::vector<DeleteProgress> reports;
  std::vector<CloudPath> paths;
  for (int i = 0; i < 15; ++i) paths.push_back({"f" + std::to_string(i)});
  // The callback has no lock of its own: it counts on reports arriving one at a time although
  // several workers delete.
  auto deleted = delete_raw_paths(store, paths, [&](const DeleteProgress& p) { reports.push_back(p); });

  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 30u);
  EXPECT_TRUE(memory.children_of("root").empty());
  EXPECT_LE(store.most_at_once(), 6);
  EXPECT_GE(store.most_at_once(), 2);
  ASSERT_EQ(reports.size(), 1u + 60u + 1u) << "a start, one per started and done item, and a final one";
  EXPECT_EQ(reports.front(), (DeleteProgress{.phase = "deleting", .total = 30}));
  EXPECT_EQ(reports.back(), (DeleteProgress{.phase = "deleting", .total = 30, .completed = 30, .finished = true}));
  // Starts at 1 and stops before the last report, since the first and the final one carry no
  // current item. Completed must not drop from one report to the next.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_FALSE(reports[i].finished);
    EXPECT_TRUE(reports[i].current && reports[i].current->starts_with("f"));
    EXPECT_LE(reports[i - 1].completed, reports[i].completed);
  }
}

TEST(RawDeleteMany, AFailureStopsTheWorkersAndIsReportedLast) {
  MemoryCloudStore store;
  std::string folder = store.add("root", "a", true);
  for (int i = 0; i < 40; ++i) store.add(folder, "x", false);
  store.fail_call("delete", 3, "cloudServerError::503");
  std::vector<DeleteProgress> reports;
  auto deleted = delete_raw_paths(store, {{"a", "x"}}, [&](const DeleteProgress& p) { reports.push_back(p); });
  EXPECT_EQ(testkit::error_of(deleted), "cloudServerError::503");
  const DeleteProgress& last = reports.back();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(last.error, "cloudServerError::503");
  EXPECT_EQ(last.failed, 1u);
  EXPECT_EQ(last.current, std::nullopt);
  EXPECT_EQ(last.total, 40u);
  // Without a stop 39 of the 40 would complete, all but the failing one. Deletions already under
  // way may still finish and are counted.
  EXPECT_LT(last.completed, 39u) << "no worker takes a new item after the failure";
  EXPECT_EQ(store.children_of(folder).size(), 40u - last.completed);
}

// A store whose third deletion throws, as an allocation that fails would.
class ThrowingDeletes final : public testkit::ForwardingCloudStore {
 public:
  using ForwardingCloudStore::ForwardingCloudStore;
  ErrorOr<void> delete_entry(const std::string& handle) override {
    // The counter is atomic because workers call in parallel; each increment returns a different
    // value, so one call alone sees 3 and throws.
    if (++calls_ == 3) throw std::bad_alloc();
    return ForwardingCloudStore::delete_entry(handle);
  }

 private:
  std::atomic<int> calls_{0};
};

// An exception leaving a thread's function would end the process, so it has to be caught in the
// worker and turned into the error that comes back from the call and in the final report.
TEST(RawDeleteMany, AThrowInsideAWorkerIsTheFailureReportedLast) {
  MemoryCloudStore memory;
  std::string folder = memory.add("root", "a", true);
  for (int i = 0; i < 20; ++i) memory.add(folder, "x", false);
  ThrowingDeletes store(memory);
  std::vector<DeleteProgress> reports;
  auto deleted = delete_raw_paths(store, {{"a", "x"}}, [&](const DeleteProgress& p) { reports.push_back(p); });
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), "worker failed: std::bad_alloc");
  EXPECT_TRUE(reports.back().finished);
  EXPECT_EQ(reports.back().error, "worker failed: std::bad_alloc");
  // Whether the others took more items meanwhile depends on how long the
  // throw takes to unwind; the hand-out's stop is the foundation's own test.
}

TEST(RawDeleteMany, NothingToDeleteAndTheRootAreAnsweredAtOnce) {
  MemoryCloudStore store;
  store.add("root", "a", true);
  std::vector<DeleteProgress> reports;
  auto report = [&](const DeleteProgress& p) { reports.push_back(p); };
  EXPECT_EQ(delete_raw_paths(store, {{"x"}, {"y", "z"}}, report).value(), 0u);
  ASSERT_EQ(reports.size(), 2u);
  // Total and completed stay at 0, so a listener still gets a start and a finish.
  EXPECT_EQ(reports[1], (DeleteProgress{.phase = "deleting", .finished = true}));

  reports.clear();
  // One bad path refuses the whole request before any work: a stays, and no report is sent.
  EXPECT_EQ(testkit::error_of(delete_raw_paths(store, {{"a"}, {}}, report)), storage_root_delete_error);
  EXPECT_EQ(testkit::error_of(delete_raw_paths(store, {{"a"}, {"b/c"}}, report)), "invalidCloudPath::b/c");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(store.children_of("root").size(), 1u);

  // A path inside another given path is not deleted twice.
  store.add(store.children_of("root")[0].handle, "b", false);
  // The answer counts the matched entries, here a alone; b goes with its folder and is not
  // counted.
  EXPECT_EQ(delete_raw_paths(store, {{"a"}, {"a", "b"}, {"a"}}, report).value(), 1u);
}

// ---- projects per key

TEST(KeyStatus, ProjectsAreListedOnceWithTheFirstDevice) {
  MemoryCloudStore store;
  CloudLayout layout = new_cloud_layout(store, key_a);
  auto make = [&](const CloudPath& path) { return resolve_cloud_folder(layout, path, true).value().value(); };
  make(project_folder_path(key_a, device_a, project_2, 0));
  make(project_folder_path(key_a, device_a, project_1, 1));
  // project_1 now lies under both devices; the status keeps one entry, with the name of device_a,
  // the first.
  make(project_folder_path(key_a, device_b, project_1, 0));
  ASSERT_TRUE(write_folder_meta(layout, device_folder_path(key_a, device_a), {{"name", std::string("Desk")}}));
  store.add(make(devices_folder_path(key_a)), "stray", true);

  auto status = cloud_key_status(layout).value();
  EXPECT_EQ(status, (std::map<std::string, std::string>{{project_1, "Desk"}, {project_2, "Desk"}}));
  std::map<std::string, std::string> other{{project_1, ""}, {"0000000011111111222222223333333", "x"}};
  // Compares keys and ignores values: project_1 drops out although its names differ, and a key
  // found just in other is not reported. The text is the first eight digits, with the device name
  // in brackets.
  EXPECT_EQ(set_difference_keys(status, other), std::vector<std::string>{"99999999 (Desk)"});
  EXPECT_EQ(set_difference_keys({{project_1, ""}}, {}), std::vector<std::string>{"11111111"});
}

}  // namespace
