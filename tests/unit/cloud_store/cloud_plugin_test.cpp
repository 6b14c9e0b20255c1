// The cloud store through the real plugin runtime and the reference backup
// target: signed, verified when loaded, and run on the instances of a run.

#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/dispatcher.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/call.hpp"
#include "plugin/instance_pool.hpp"
#include "plugin/host.hpp"
#include "plugin_test_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"
#include "full_file_system.hpp"

#include <functional>
#include <future>
#include <map>

using namespace corvane;
using namespace corvane::testkit;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

#ifdef CORVANE_FOLDER_TARGET_DIR
// Compiled only when the build defines the macro, so a caller has to sit under the same #ifdef, as
// the body of install_target does.
fs::path folder_target_build() { return CORVANE_FOLDER_TARGET_DIR; }
#endif

// The span borrows the text's storage and owns nothing, so the text must outlive the call that
// takes it; string literals do. The terminating zero is not part of it: bytes("hello") spans 5
// bytes.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text(const Bytes& data) { return {data.begin(), data.end()}; }

// Installs a variant of the reference target (signed at run time with the
// build's test key), optionally with its data folder linked elsewhere.
void install_target(const fs::path& plugins_folder, const std::string& variant, const fs::path& shared_data = {},
                    std::string_view manifest_edit = "") {
#ifdef CORVANE_FOLDER_TARGET_DIR
  fs::path built = folder_target_build() / variant;
  // The edit is appended before the signing step below, so the text that gets signed is the edited
  // one. An empty edit leaves the manifest as built.
  std::string manifest = read_text(built / "plugin.toml") + std::string(manifest_edit);
  fs::path folder = plugins_folder / variant;
  // The link has to be in place before anything runs in the plugin, so that its first write
  // already lands in the shared folder. Two installs given the same shared_data then work on one
  // set of records. Without a shared folder no link is made, and the data stays inside the
  // plugin's own folder.
  if (!shared_data.empty()) {
    fs::create_directories(shared_data);
    fs::create_directories(folder);
    fs::create_directory_symlink(shared_data, folder / "data");
  }
  make_signed_plugin(folder, manifest, read_bytes(built / "main.wasm"), folder.string() + ".zip");
#else
  (void)plugins_folder, (void)variant, (void)shared_data, (void)manifest_edit;
#endif
}

// Each test gets its own temporary folder, plugin host and signed copy of the target, so stored
// entries and injected faults do not carry over from one test to the next. Stores made by store_of
// refer back to this fixture's host.
class FolderTarget : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function only. A derived SetUp goes on running after its call to
  // this one, and so has to ask IsSkipped() before it touches the plugin.
  void SetUp() override {
#ifndef CORVANE_FOLDER_TARGET_DIR
    GTEST_SKIP() << "the reference backup target is not part of this build";
#endif
    install_target(host.plugins_folder, "folder-target");
  }
  // A missing plugin is recorded as a failure with EXPECT, because ASSERT cannot be used in a
  // function that returns a value. The store is then still built, with default permissions, and
  // the test goes on.
  PluginCloudStore store_of(const std::string& name) {
    auto info = plugin::find_plugin_by_name(host.plugins_folder, name);
    EXPECT_TRUE(info) << name;
    return PluginCloudStore(host, name, info ? info->permissions : plugin::PermissionsSection{});
  }
  // Faults are lines in a file inside the target's data folder, and the target reads them while it
  // serves calls. A "fail" count covers that many following calls and is then used up, so a test
  // need not clear it.
  void write_faults(std::string_view lines, const std::string& name = "folder-target") {
    write_text(host.plugins_folder / name / "data" / "faults", lines);
  }

  // Declared before the host because the host's path is built from it; members are destroyed in
  // reverse, so the folder also outlasts the host.
  TempDir dir;
  plugin::PluginHost host{dir / "plugins"};
};

TEST_F(FolderTarget, EveryStoreOperationRoundTrips) {
  PluginCloudStore store = store_of("folder-target");
  EXPECT_TRUE(store.supports_folder_props());
  std::string root = store.root().value();
  auto folder = store.create_folder(root, "docs", {{"kind", "key"}});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->is_folder);
  EXPECT_EQ(folder->props, (CloudProps{{"kind", "key"}}));
  ASSERT_TRUE(folder->created_ms && folder->modified_ms);

  // The quotes and the line break in the name have to survive the encoding of the call into the
  // plugin and of its reply. The lookup further down uses the same name to show that they do.
  auto file = store.put_file(folder->handle, "a \"quoted\"\nname", CloudProps{{"p", "1"}}, bytes("hello"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->props, (CloudProps{{"p", "1"}}));
  EXPECT_EQ(text(store.get_file(file->handle).value()), "hello");
  // No props and no bytes at all: an empty body must be stored as an entry that reads back empty,
  // not be taken for a missing one.
  auto empty = store.put_file(folder->handle, "empty", std::nullopt, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(store.get_file(empty->handle).value().empty());

  auto found = store.find_child(folder->handle, "a \"quoted\"\nname").value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].handle, file->handle);
  EXPECT_EQ(store.rename(file->handle, "b").value().name, "b");
  auto other = store.create_folder(root, "other", {}).value();
  // A move names the old parent as well as the new one. The handle stays the same, which the
  // deletion check at the end relies on.
  EXPECT_TRUE(store.move(file->handle, folder->handle, other.handle));
  EXPECT_EQ(store.find_child(other.handle, "b").value().size(), 1u);
  // A value of nullopt removes its key, and other keys are merged in: {kind: key} with kind
  // removed and name set to x leaves just {name: x}.
  auto props = store.set_props(folder->handle, {{"kind", std::nullopt}, {"name", "x"}});
  ASSERT_TRUE(props) << props.error();
  EXPECT_EQ(props->props, (CloudProps{{"name", "x"}}));

  // The root holds "docs" and "other"; the file now lies inside "other" and is not counted. Two
  // entries fit a page of 10, so no token for a further page comes back.
  auto page = store.list_children(root, std::nullopt, 10).value();
  EXPECT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.next_page_token, std::nullopt);

  // Deleting a folder takes its contents along: the file moved into it is gone under its own
  // handle too, and the root is left with "docs" alone.
  ASSERT_TRUE(store.delete_entry(other.handle));
  EXPECT_EQ(error_of(store.get_file(file->handle)), "notFound::file not found");
  EXPECT_TRUE(error_of(store.find_child(other.handle, "b")).text().starts_with("notFound::"));
  EXPECT_EQ(store.list_children(root, std::nullopt, 10).value().entries.size(), 1u);
}

TEST_F(FolderTarget, DuplicateNamesAndPlainPutsReplacingTheOldest) {
  PluginCloudStore store = store_of("folder-target");
  std::string root = store.root().value();
  // put_file_no_replace adds an entry even when the name is taken, so the same name twice gives
  // two handles and a lookup returns both.
  auto first = store.put_file_no_replace(root, "c", bytes("one")).value();
  auto second = store.put_file_no_replace(root, "c", bytes("two")).value();
  EXPECT_NE(first.handle, second.handle);
  EXPECT_EQ(store.find_child(root, "c").value().size(), 2u);
  // Modification times are compared in milliseconds with a strict "greater than", so the
  // replacement must fall clearly after the first upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With two entries named "c", a plain put overwrites the older one in place: it keeps the handle
  // and creation time of "one", gets a new modification time, and leaves "two" untouched.
  auto replaced = store.put_file(root, "c", std::nullopt, bytes("three")).value();
  EXPECT_EQ(replaced.handle, first.handle);
  EXPECT_GT(replaced.modified_ms.value(), first.modified_ms.value());
  EXPECT_EQ(replaced.created_ms, first.created_ms);
  EXPECT_EQ(text(store.get_file(first.handle).value()), "three");
  EXPECT_EQ(text(store.get_file(second.handle).value()), "two");
}

TEST_F(FolderTarget, AThousandEntriesPageInAStableOrder) {
  PluginCloudStore store = store_of("folder-target");
  CloudLayout layout = new_cloud_layout(store, std::string(32, 'a'), system_cloud_clock());
  // The last argument asks for missing folders on the path to be created. The result is unwrapped
  // twice, once for the error and once for the optional handle.
  std::string folder = resolve_cloud_folder(layout, locks_folder_path(layout.key_id()), true).value().value();
  // Written straight into the plugin's own record format would tie the test
  // to it; a thousand uploads through the runtime take a few seconds.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(store.put_file_no_replace(folder, fmt::format("{:04}", i), bytes("x")));
  // 1001 entries at 1000 a page leave exactly one for the second page. The names are padded to
  // four digits, "0000" to "1000", so order by name and order of upload agree and the one left
  // over must be "1000".
  auto first = store.list_children(folder, std::nullopt, 1000).value();
  EXPECT_EQ(first.entries.size(), 1000u);
  ASSERT_TRUE(first.next_page_token);
  auto rest = store.list_children(folder, first.next_page_token, 1000).value();
  ASSERT_EQ(rest.entries.size(), 1u);
  EXPECT_EQ(rest.entries[0].name, "1000");
  EXPECT_EQ(rest.next_page_token, std::nullopt);
  // The path listing follows the page tokens itself: it returns all 1001 entries in one list,
  // still in order, so index 500 is "0500".
  auto all = list_folder_at_path(layout, locks_folder_path(layout.key_id())).value();
  EXPECT_EQ(all.size(), 1001u);
  EXPECT_EQ(all[500].name, "0500");
}

// Lookups by name go through an index beside the records, which earlier
// builds neither read nor keep: it must be made again when missing, passed
// over when the folder changed without it, and its leftovers ignored.
class FolderTargetIndex : public FolderTarget {
 protected:
  // Builds one folder holding the files a, b and c and the subfolder "sub", and keeps their
  // handles by name. The store is optional because it can be made only after the base SetUp has
  // installed the plugin.
  void SetUp() override {
    FolderTarget::SetUp();
    if (IsSkipped()) return;
    store.emplace(store_of("folder-target"));
    root = store->root().value();
    folder = store->create_folder(root, "f", {}).value().handle;
    for (std::string name : {"a", "b", "c"}) handles[name] = store->put_file_no_replace(folder, name, bytes(name)).value().handle;
    handles["sub"] = store->create_folder(folder, "sub", {}).value().handle;
  }
  // The index files of one entry of the folder, wherever its name's key put them.
  std::vector<fs::path> index_files_of(const std::string& parent, const std::string& handle) {
    std::vector<fs::path> found;
    // A folder without an index is an ordinary state in these tests, and the recursive iterator
    // would throw on a missing path.
    if (!fs::exists(data / "names" / parent)) return found;
    for (const auto& item : fs::recursive_directory_iterator(data / "names" / parent))
      if (item.path().filename() == handle) found.push_back(item.path());
    return found;
  }
  // What any write of an earlier build does to a folder.
  void change_folder_time(const std::string& parent) {
    fs::path objects = data / "objects" / parent;
    // The step is taken from the folder's present time and not from the clock, so the new time
    // differs from the old one even if the folder was written a moment ago or the file system
    // keeps coarse times.
    fs::last_write_time(objects, fs::last_write_time(objects) + std::chrono::seconds(1));
  }
  // Returns the handles in the order the store gives them. A failed lookup is recorded as a test
  // failure and then yields an empty list, so a check for emptiness cannot pass unnoticed on an
  // error.
  std::vector<std::string> found(const std::string& parent, const std::string& name) {
    std::vector<std::string> out;
    auto entries = store->find_child(parent, name);
    EXPECT_TRUE(entries) << entries.error();
    for (const CloudEntry& entry : entries.value_or(std::vector<CloudEntry>{})) out.push_back(entry.handle);
    return out;
  }
  // The expected result for a name with exactly one entry. The argument is the name given in
  // SetUp, which stays the key after a rename; at() throws for a name that was never stored.
  std::vector<std::string> one(const std::string& name) { return {handles.at(name)}; }

  std::optional<PluginCloudStore> store;
  fs::path data = host.plugins_folder / "folder-target" / "data";
  std::string root;
  std::string folder;
  std::map<std::string, std::string> handles;
};

TEST_F(FolderTargetIndex, LookupsFindEveryEntryWithTheIndexWithoutItAndPastItsGaps) {
  // The cases run one after another on the same data, so each damages what the one before left
  // behind. The handles are read when a case runs, not when the table is built.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"as written", [] {}},
      {"no index, as an earlier build leaves its data", [&] { fs::remove_all(data / "names"); }},
      {"an entry written without the index, by an earlier build",
       [&] {
         // Both steps are needed: with the index file gone but the folder time unchanged, the
         // index would still be believed and "b" would stay hidden, as the end of this test shows
         // for "c".
         for (const fs::path& file : index_files_of(folder, handles["b"])) fs::remove(file);
         change_folder_time(folder);
       }},
      {"index files of entries that are gone",
       [&] {
         // Leaves a file beside the index file of "a", named like a handle that has no record. A
         // lookup of "a" comes across it and must still return the one real entry.
         for (const fs::path& file : index_files_of(folder, handles["a"]))
           write_text(file.parent_path() / std::string(32, 'e'), "");
       }},
  };
  for (const auto& [label, damage] : cases) {
    damage();
    // The lookups come first because they are what puts the index in order again; the checks on
    // its files further down look at the result.
    for (const std::string name : {"a", "b", "c", "sub"}) EXPECT_EQ(found(folder, name), one(name)) << label << " " << name;
    EXPECT_TRUE(found(folder, "zz").empty()) << label;
    // The listing must count records, not index files: a, b, c and sub make 4 in every case, also
    // with the leftover file in place.
    EXPECT_EQ(store->list_children(folder, std::nullopt, 10).value().entries.size(), 4u) << label;
    EXPECT_TRUE(fs::exists(data / "names" / folder / "complete")) << label;
    // Exactly one index file for "b" shows that the index was repaired without listing an entry
    // twice.
    EXPECT_EQ(index_files_of(folder, handles["b"]).size(), 1u) << label;
  }
  // While the folder is unchanged the index alone answers: an index file
  // removed behind its back hides its entry, until the folder changes.
  for (const fs::path& file : index_files_of(folder, handles["c"])) fs::remove(file);
  EXPECT_TRUE(found(folder, "c").empty());
  // The changed time makes the target distrust the index, so the next lookup goes back to the
  // records and finds "c" again.
  change_folder_time(folder);
  EXPECT_EQ(found(folder, "c"), one("c"));
}

TEST_F(FolderTargetIndex, RenamesMovesAndDeletesKeepLookupsRightWithTheIndexAndWithout) {
  ASSERT_TRUE(store->rename(handles["b"], "b2"));
  ASSERT_TRUE(store->move(handles["c"], folder, handles["sub"]));
  ASSERT_TRUE(store->delete_entry(handles["a"]));
  // Changing props alters the folder's record but not its name, so "sub" must still be found under
  // it afterwards.
  ASSERT_TRUE(store->set_props(handles["sub"], {{"kind", "x"}}));
  // The first pass reads the index as the four changes left it, the second one made anew from the
  // records. Both must agree, which shows that the changes kept the index in step.
  for (bool without_index : {false, true}) {
    if (without_index) fs::remove_all(data / "names");
    std::string label = without_index ? "without the index" : "with the index";
    // A renamed entry must vanish under its old name as well as appear under the new one, and a
    // moved one must change folders; one("b") and one("c") expect the original handles in both
    // places.
    EXPECT_TRUE(found(folder, "b").empty()) << label;
    EXPECT_EQ(found(folder, "b2"), one("b")) << label;
    EXPECT_TRUE(found(folder, "c").empty()) << label;
    EXPECT_EQ(found(handles["sub"], "c"), one("c")) << label;
    EXPECT_TRUE(found(folder, "a").empty()) << label;
    EXPECT_EQ(found(folder, "sub"), one("sub")) << label;
  }
  // A deleted folder takes its index along.
  ASSERT_TRUE(store->delete_entry(handles["sub"]));
  EXPECT_FALSE(fs::exists(data / "names" / handles["sub"]));
  EXPECT_TRUE(found(folder, "sub").empty());
}

TEST_F(FolderTarget, SixtyMebibytesGoUpAndComeBack) {
  PluginCloudStore store = store_of("folder-target");
  Bytes big(60u << 20);
  // Marks one byte in every 4096 with its block number, cheaply for 60 MiB: offset 4096 holds 1,
  // offset 8192 holds 2. The number wraps after 256 blocks, so blocks swapped within any one MiB
  // would show.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<std::uint8_t>(i >> 12);
  auto stored = store.put_file(store.root().value(), "big", std::nullopt, big);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->size, big.size());
  auto back = store.get_file(stored->handle);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == big);
}

// The body is written straight into the plugin's memory: what the target
// stores is what the body wrote, and a body that fails stores nothing and
// leaves the store usable.
TEST_F(FolderTarget, AFilledUploadStoresWhatTheBodyWroteAndAFailedBodyStoresNothing) {
  PluginCloudStore store = store_of("folder-target");
  std::string root = store.root().value();
  Bytes sealed(3u << 20);
  // i * 7 alone repeats every 256 bytes; the second term adds one for each 8192 bytes, so byte 0
  // is 0 and byte 8192 is 1. A piece copied to the wrong place therefore shows in the comparison.
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  int fills = 0;
  // The size is declared up front, and the writer must be handed a span of exactly that size,
  // once. A second call would mean the body is produced twice, which the counter catches.
  FilledBody body{sealed.size(), [&](std::span<std::uint8_t> out) -> ErrorOr<void> {
                    ++fills;
                    EXPECT_EQ(out.size(), sealed.size());
                    std::copy(sealed.begin(), sealed.end(), out.begin());
                    return {};
                  }};
  auto stored = store.put_filled_no_replace(root, "chunk", body);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(stored->size, sealed.size());
  EXPECT_TRUE(store.get_file(stored->handle).value() == sealed);

  // The writer's error must reach the caller word for word, without a prefix, and the lookup that
  // follows shows both that no entry was made and that the store still answers.
  FilledBody broken{10, [](std::span<std::uint8_t>) -> ErrorOr<void> { return fail_without_code("failed to read encrypted chunk: gone"); }};
  EXPECT_EQ(error_of(store.put_filled_no_replace(root, "broken", broken)), "failed to read encrypted chunk: gone");
  EXPECT_TRUE(store.find_child(root, "broken").value().empty());
  // The writer fails if it is called at all, so a successful upload proves that a body of size 0
  // is stored without asking for its bytes.
  auto empty = store.put_filled_no_replace(root, "empty", FilledBody{0, [](std::span<std::uint8_t>) -> ErrorOr<void> {
                                                                 return fail_without_code("an empty body is not asked to write");
                                                               }});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->size, 0u);
}

TEST_F(FolderTarget, InjectedFaultsReachTheCallerAsTheirTexts) {
  PluginCloudStore store = store_of("folder-target");
  // Fetched before any fault is written, since every call to the target, root() included, would
  // use up one of the counted failures.
  std::string root = store.root().value();
  // One failure answered with a 503 page: the first lookup gives the server error, and the same
  // lookup right after it succeeds because the count is spent.
  write_faults("fail=1\nhtml=503\n");
  EXPECT_EQ(error_of(store.find_child(root, "x")), "cloudServerError::503");
  EXPECT_TRUE(store.find_child(root, "x"));
  // Without an html line the fault reads as a failed request. It covers two calls of different
  // kinds, and it strikes before the handle is looked up, or "whatever" would give a notFound
  // error.
  write_faults("fail=2\n");
  EXPECT_EQ(error_of(store.get_file("whatever")), "http request failed: injected fault");
  EXPECT_EQ(error_of(store.root()), "http request failed: injected fault");
  // A target may leave out the modification time: the entry must then carry none, not zero or a
  // made-up one, while the creation time still arrives.
  write_faults("no_modified_time=1\n");
  auto file = store.put_file(root, "f", std::nullopt, bytes("x")).value();
  EXPECT_EQ(file.modified_ms, std::nullopt);
  EXPECT_TRUE(file.created_ms);
}

// A file system that takes no more is the storage being full, for every
// kind of write; what is stored still reads.
TEST_F(FolderTarget, AFullFileSystemAnswersEveryWriteAsTheStorageBeingFull) {
  const fs::path plugin = host.plugins_folder / "folder-target";
  // Done before the first store call, so that the folder and file written next are already in the
  // place that fill_plugin_data takes up later.
  place_plugin_data(plugin);
  PluginCloudStore store = store_of("folder-target");
  std::string root = store.root().value();
  auto folder = store.create_folder(root, "docs", {}).value();
  auto file = store.put_file(folder.handle, "a", std::nullopt, bytes("hello")).value();
  ASSERT_TRUE(fill_plugin_data(plugin));

  const std::string full = "cloudStorageFull::no space is left on the folder target's file system";
  EXPECT_EQ(error_of(store.put_file(folder.handle, "b", std::nullopt, bytes("x"))), full);
  // Replacing "a" is the delicate write: it has to fail without harming the stored bytes, which
  // must still read "hello" below.
  EXPECT_EQ(error_of(store.put_file(folder.handle, "a", std::nullopt, bytes("again"))), full);
  EXPECT_EQ(error_of(store.put_file_no_replace(folder.handle, "a", bytes("x"))), full);
  EXPECT_EQ(error_of(store.create_folder(root, "more", {})), full);
  EXPECT_EQ(error_of(store.set_props(folder.handle, {{"kind", "key"}})), full);
  EXPECT_EQ(error_of(store.rename(file.handle, "renamed")), full);

  EXPECT_EQ(text(store.get_file(file.handle).value()), "hello");
  // The failed replacement, duplicate upload and rename must leave no trace: "a" is still one
  // entry with its old handle, and it is the only one in the folder.
  auto found = store.find_child(folder.handle, "a");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].handle, file.handle);
  EXPECT_EQ(store.list_children(folder.handle, std::nullopt, 10).value().entries.size(), 1u);
  EXPECT_EQ(store.find_child(root, "more").value().size(), 0u);
}

TEST_F(FolderTarget, TheCallLayerChecksTheAbiAndThePermission) {
  install_target(host.plugins_folder, "folder-target-meta");
  fs::path manifest = host.plugins_folder / "folder-target-meta" / "plugin.toml";
  std::string original = read_text(manifest);
  // Replaces the first occurrence in the original text, so edits do not add up. If the searched
  // text is not there, replace() throws and the test fails instead of going on with an unedited
  // manifest.
  auto edited = [&](std::string from, std::string to) {
    std::string text = original;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  plugin::PermissionsSection granted;
  granted.cloud_storage = true;
  granted.filesystem = "read_write";
  // The manifest is signed: an edited one fails verification, but the
  // checks come first.
  write_text(manifest, edited("abi = 2", "abi = 1"));
  // Neither the ABI nor the permissions passed are acceptable here; that the ABI error comes back
  // shows it is checked before the permission.
  EXPECT_EQ(error_of(plugin::invoke_storage_export(host, "folder-target-meta", {}, "root", std::nullopt)),
            "pluginAbiOutdated::folder-target-meta");
  write_text(manifest, original);
  EXPECT_EQ(error_of(plugin::invoke_storage_export(host, "folder-target-meta", {}, "root", std::nullopt)),
            "permissionDenied::folder-target-meta does not declare the cloud_storage permission");
  EXPECT_TRUE(plugin::invoke_storage_export(host, "folder-target-meta", granted, "root", std::nullopt));
  // The permissions are sufficient this time, so the refusal is due to the name alone, which must
  // not lead out of the plugins folder.
  EXPECT_EQ(error_of(plugin::invoke_storage_export(host, "../x", granted, "root", std::nullopt)),
            "invalid plugin name");
}

TEST_F(FolderTarget, StorageCallsOfARunShareOneInstanceThroughLargeTransfers) {
  auto info = plugin::find_plugin_by_name(host.plugins_folder, "folder-target");
  ASSERT_TRUE(info);
  // Calls made through the pool can reuse an instance; instantiations() counts how many were
  // created, and 1 at the end means that no call, failed or large, cost a new one.
  plugin::PluginInstancePool pool(host, "folder-target");
  auto root = [&] { return plugin::call_storage_plugin(pool, info->permissions, "root", std::nullopt); };
  for (int call = 0; call < 5; ++call) ASSERT_TRUE(root()) << root().error();
  // A reply that reads as a failure is no reason to drop the instance.
  auto missing = plugin::call_storage_plugin(pool, info->permissions, "delete", Json{{"handle", "nothing-here"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("notFound::")) << missing.error();
  EXPECT_EQ(pool.instantiations(), 1u);

  // The guest never frees what it was given; put back between calls, the
  // instance serves upload after large upload.
  Bytes large(3 * 1024 * 1024, 7);
  // With "replace" false each 3 MiB upload adds an entry of the same name, so three must be found
  // afterwards. One instance takes in 9 MiB altogether.
  for (int copy = 0; copy < 3; ++copy) {
    auto stored = plugin::storage_put_file(
        pool, info->permissions, Json{{"parent", "root"}, {"name", "large"}, {"props", nullptr}, {"replace", false}},
        large);
    ASSERT_TRUE(stored) << stored.error();
  }
  ASSERT_TRUE(root());
  EXPECT_EQ(pool.instantiations(), 1u);

  // A store of its own reads the uploads back, so the bytes are checked as the target stored them
  // and not through the pool that sent them.
  PluginCloudStore store = store_of("folder-target");
  auto listed = store.find_child("root", "large");
  ASSERT_TRUE(listed && listed->size() == 3u);
  for (const CloudEntry& entry : *listed) {
    auto back = store.get_file(entry.handle);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, large);
  }
}

// The largest object a backup stores, read back as a restore does: the guest
// reads it into a buffer of its size, so the grown memory stays within what
// a kept instance keeps reserved, and the next download reuses its pages.
TEST_F(FolderTarget, ADownloadOfTheLargestChunkStaysWithinAKeptInstancesMemory) {
  auto info = plugin::find_plugin_by_name(host.plugins_folder, "folder-target");
  ASSERT_TRUE(info);
  plugin::PluginInstancePool pool(host, "folder-target");
  Bytes largest(max_chunk_object_size);
  // Spreads the index by a multiplication before taking one byte, so that neighbouring parts of
  // the buffer differ and a shifted or repeated piece would not compare equal.
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  PluginCloudStore store = store_of("folder-target");
  auto stored = store.put_file_no_replace("root", "largest", largest);
  ASSERT_TRUE(stored) << stored.error();
  const std::string handle = stored->handle;

  std::string input = plugin::plugin_arg_to_string(Json{{"handle", handle}});
  std::uint64_t grown = 0;
  Bytes body;
  // Runs the export directly on a pooled instance, because the memory size can be read only while
  // the instance is at hand; the store does not expose it.
  ASSERT_TRUE(pool.run({}, [&](plugin::PluginInstance& instance) -> ErrorOr<void> {
    auto reply = TRY(plugin::call_plugin_gathered(instance, "get_file", {plugin::as_bytes(input)}));
    // WebAssembly memory can grow but never shrinks, so its size after the call is also the most
    // the download needed.
    grown = instance.memory_export("memory")->ByteSize();
    // The object's bytes are the tail of the reply, so they are taken from the end. The min keeps
    // the iterator inside a reply shorter than expected, which then fails the comparison below.
    body.assign(reply.end() - static_cast<std::ptrdiff_t>(std::min(reply.size(), largest.size())), reply.end());
    return {};
  }));
  EXPECT_LE(grown, plugin::kept_instance_bytes);
  EXPECT_EQ(body, largest);

  // And through the store, twice into one buffer, as a restore worker does.
  Bytes buffer;
  // The second round finds the buffer already filled by the first. Comparing with both end
  // iterators also checks the length, so stale bytes left at the end would be noticed.
  for (int round = 0; round < 2; ++round) {
    auto back = store.get_file_into(handle, buffer);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::equal(back->begin(), back->end(), largest.begin(), largest.end()));
  }
}

TEST_F(FolderTarget, WithoutFolderPropsMetadataLivesInMetaFiles) {
  install_target(host.plugins_folder, "folder-target-meta");
  PluginCloudStore store = store_of("folder-target-meta");
  EXPECT_FALSE(store.supports_folder_props());
  CloudLayout layout = new_cloud_layout(store, std::string(32, 'b'));
  // Creates the key folder with its metadata, so that the byte count added next has a record to go
  // into. Reading by path then gives the same keys as a target with folder props would, although
  // they are stored in a file.
  ASSERT_TRUE(ensure_key_folder(layout, std::string(32, 'd'), "Desk"));
  ASSERT_TRUE(add_key_folder_bytes(layout, 1234));
  CloudProps meta = read_meta_at_path(layout, key_folder_path(layout.key_id())).value();
  EXPECT_EQ(meta.at("kind"), "key");
  EXPECT_EQ(meta.at("chunk_bytes"), "1234");
  EXPECT_EQ(meta.at("created_by_name"), "Desk");
  std::string key_folder = resolve_cloud_folder(layout, key_folder_path(layout.key_id()), false).value().value();
  auto metas = store.find_child(key_folder, "_meta").value();
  ASSERT_EQ(metas.size(), 1u);
  // The metadata is the content of the "_meta" file; the file entry itself carries no props.
  EXPECT_EQ(metas[0].props, std::nullopt);

  // The same through a target with folder props keeps them on the folder.
  PluginCloudStore with_props = store_of("folder-target");
  CloudLayout other = new_cloud_layout(with_props, std::string(32, 'b'));
  ASSERT_TRUE(ensure_key_folder(other, std::string(32, 'd'), "Desk"));
  std::string folder = resolve_cloud_folder(other, key_folder_path(other.key_id()), false).value().value();
  EXPECT_TRUE(with_props.find_child(folder, "_meta").value().empty());
  // Nothing was added to this layout's count, so it still has the "0" that ensure_key_folder
  // wrote.
  EXPECT_EQ(read_meta_at_path(other, key_folder_path(other.key_id()))->at("chunk_bytes"), "0");
}

TEST_F(FolderTarget, TwoApplicationsShareOneStoreAndItsLocks) {
  TempDir second;
  // Both installs link their data folder here, so two hosts with separate plugin folders work on
  // the same records, as two machines on one cloud account would.
  fs::path shared = dir / "shared-store";
  plugin::PluginHost host_a{dir / "a" / "plugins"};
  plugin::PluginHost host_b{second / "plugins"};
  install_target(host_a.plugins_folder, "folder-target", shared);
  install_target(host_b.plugins_folder, "folder-target", shared);
  auto info = plugin::find_plugin_by_name(host_a.plugins_folder, "folder-target").value();
  PluginCloudStore store_a(host_a, "folder-target", info.permissions);
  PluginCloudStore store_b(host_b, "folder-target", info.permissions);
  std::string key(32, 'c');
  CloudLayout layout_a = new_cloud_layout(store_a, key);
  CloudLayout layout_b = new_cloud_layout(store_b, key);
  ASSERT_TRUE(ensure_key_folder(layout_a, std::string(32, 'a'), "A"));
  // Written through A and read through B, which shows that the two stores really share their data
  // before the locks are tried.
  EXPECT_EQ(read_meta_at_path(layout_b, key_folder_path(key))->at("created_by_name"), "A");

  LockOptions options;
  auto held = run_under_cloud_lock<void>(layout_a, LockMode::Exclusive, std::string(32, 'a'), options,
                                         [&](const CloudLockHold& hold) -> ErrorOr<void> {
                                           EXPECT_TRUE(hold.holds());
                                           // Tried from inside A's exclusive hold: even a shared
                                           // lock must be refused as busy, and the refusal comes
                                           // back as the error of the inner call while the outer
                                           // hold goes on.
                                           EXPECT_EQ(error_of(run_under_cloud_lock<void>(layout_b, LockMode::Shared,
                                                                                std::string(32, 'b'), options,
                                                                                [](const CloudLockHold&) {
                                                                                  return ErrorOr<void>{};
                                                                                })
                                                         ),
                                                     cloud_busy_error);
                                           return {};
                                         });
  EXPECT_TRUE(held) << held.error();
  // Checked after both calls have ended: neither the released lock nor the refused attempt may
  // leave an entry in the locks folder.
  EXPECT_TRUE(list_folder_at_path(layout_b, locks_folder_path(key)).value().empty());
}

// ---- the connection commands

struct RecordedEvents final : EventSink {
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  // Hands out the events and empties the list in one step under the lock, so each call returns
  // just what was emitted since the one before.
  std::vector<std::pair<std::string, Json>> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

class TargetCommands : public FolderTarget {
 protected:
  void SetUp() override {
    FolderTarget::SetUp();
    if (IsSkipped()) return;
    // The host is a member of the fixture, so the shared pointer gets a deleter that does nothing;
    // the default one would delete an object that was not allocated on its own. The app is
    // declared in the derived class and is destroyed before the host.
    app.manage(std::shared_ptr<plugin::PluginHost>(&host, [](plugin::PluginHost*) {}));
  }
  // Turns the callback of a command into a plain return value by waiting on a future. The wait has
  // no time limit, so a command that never answers hangs the test.
  ErrorOr<Json> dispatch(const std::string& name, Json args = Json::object()) {
    std::promise<ErrorOr<Json>> answer;
    EXPECT_TRUE(invoke_command_dispatch(app, name, std::move(args), "main",
                                        [&](ErrorOr<Json> r) { answer.set_value(std::move(r)); }));
    return answer.get_future().get();
  }
  // Declared before the app, whose initializer takes it; the fixture keeps its own pointer to read
  // the events.
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  App app{AppPaths{dir / "data", dir / "logs"}, events};
  const Json target{{"pluginName", "folder-target"}};
};

TEST_F(TargetCommands, TargetsAreListedConnectedInspectedAndDisconnected) {
  make_signed_plugin(host.plugins_folder / "echo", manifest_text("echo", "1.0.0"), test_module("guest.wasm"),
                     dir / "echo.zip");
  // "echo" is installed as well but is no backup target, so the listing must hold the folder
  // target alone.
  auto listed = dispatch("list_backup_target_plugins").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "folder-target");

  EXPECT_EQ(dispatch("is_backup_target_plugin_authorized", target).value(), false);
  auto status = dispatch("get_backup_target_status", target).value();
  // Not authorized yet still configured: the two are reported separately, and the account is null
  // until a connection exists.
  EXPECT_EQ(status, (Json{{"authorized", false}, {"configured", true}, {"account_email", nullptr}}));
  EXPECT_EQ(error_of(plugin::require_authorized_target(host, "folder-target")),
            "notAuthorized::not connected to the cloud target");

  EXPECT_EQ(dispatch("authorize_backup_target_plugin", target).value(), nullptr);
  EXPECT_EQ(events->taken(), (std::vector<std::pair<std::string, Json>>{
                                 {"corvane://cloud-connection-changed", "folder-target"}}));
  EXPECT_EQ(dispatch("is_backup_target_plugin_authorized", target).value(), true);
  status = dispatch("get_backup_target_status", target).value();
  EXPECT_EQ(status["account_email"], "folder-target@localhost");
  EXPECT_EQ(plugin::require_authorized_target(host, "folder-target").value().name, "folder-target");

  EXPECT_EQ(dispatch("deauthorize_backup_target_plugin", target).value(), nullptr);
  // The earlier taken() emptied the list, so the one event counted here belongs to the
  // disconnection.
  EXPECT_EQ(events->taken().size(), 1u);
  EXPECT_EQ(dispatch("get_backup_target_status", target).value()["authorized"], false);
  EXPECT_EQ(dispatch("is_backup_target_authorizing").value(), false);
  EXPECT_EQ(dispatch("cancel_backup_target_authorization").value(), nullptr);
}

TEST_F(TargetCommands, UnusableTargetsAreNotFoundAndEmitNothing) {
  make_signed_plugin(host.plugins_folder / "echo", manifest_text("echo", "1.0.0"), test_module("guest.wasm"),
                     dir / "echo.zip");
  ASSERT_TRUE(plugin::set_plugin_enabled(host.plugins_folder, "folder-target", false));
  // Three ways to be unusable, a disabled target, a plugin that is no target and one that is not
  // installed, must give the same error for each command and for the direct call.
  for (std::string name : {"folder-target", "echo", "missing"}) {
    for (const char* command : {"authorize_backup_target_plugin", "deauthorize_backup_target_plugin",
                                "is_backup_target_plugin_authorized", "get_backup_target_status"})
      EXPECT_EQ(error_of(dispatch(command, {{"pluginName", name}})), "pluginNotFound::backup target plugin not found")
          << command << " " << name;
    EXPECT_EQ(error_of(plugin::require_authorized_target(host, name)),
              "pluginNotFound::backup target plugin not found");
  }
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(TargetCommands, AFailedConnectionStillAnnouncesItself) {
  // A broken module: loading fails, and the page still hears of the attempt.
  write_bytes(host.plugins_folder / "folder-target" / "main.wasm", Bytes{0, 'a', 's', 'm'});
  EXPECT_FALSE(dispatch("authorize_backup_target_plugin", target));
  EXPECT_FALSE(dispatch("deauthorize_backup_target_plugin", target));
  // One event for each of the two failed attempts.
  EXPECT_EQ(events->taken().size(), 2u);
}

TEST_F(TargetCommands, AnUnauthorizedTargetIsConnectedWhenResolved) {
  auto resolved = resolve_connected_target("folder-target", host);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(plugin::plugin_is_authorized(host, "folder-target", resolved->permissions).value());
  // Connecting as part of resolving happens without a command, and no connection event is sent for
  // it.
  EXPECT_TRUE(events->taken().empty());
}

}  // namespace
