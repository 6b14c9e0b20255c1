// Folder resolution, metadata, chunks and names of the cloud layout, on the
// in-memory store.

#include "cloud_memory_store.hpp"
#include "base/civil_time.hpp"
#include "cloud_store/cloud_layout.hpp"
#include "cloud_store/cloud_lock.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace corvane;
using testkit::FakeCloudClock;
using testkit::MemoryCloudStore;

namespace {

// Tests how cloud paths become folder handles and what is built on that: metadata, chunk upload
// and look-up, revocations and name parsing. The store is a MemoryCloudStore, which counts calls,
// can fail a chosen call and runs hooks in the middle of one, so a test can check both the result
// and how many store calls it took. A layout caches the folders it has resolved; some tests
// therefore resolve parent folders before they count, and those that need a reader with no
// knowledge build another layout on the same store. Several races between creators are staged
// through before_create, which runs while a folder is being made.
constexpr std::string_view key = "0123456789ABCDEF0123456789abcdef";
const std::string device(32, 'd');

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Builds a 64-character id whose first two characters, the given one and 'a', name its prefix
// folder: chunk_id('c') belongs in ca. Different letters therefore mean different folders.
std::string chunk_id(char first) { return std::string(1, first) + std::string(63, 'a'); }

// The layout is built from store and clock, so both are declared ahead of it and outlive it.
struct LayoutTest : ::testing::Test {
  MemoryCloudStore store;
  FakeCloudClock clock;
  CloudLayout layout = new_cloud_layout(store, key, clock);

  // Returns each child with that name, because a store may hold several under one name; a size of
  // 1 shows that no duplicate was left behind.
  std::vector<testkit::MemoryObject> named(const std::string& parent, const std::string& name) {
    std::vector<testkit::MemoryObject> out;
    for (auto& object : store.children_of(parent))
      if (object.name == name) out.push_back(object);
    return out;
  }
  // Looks the folder up without making it. A folder that is not there leaves the inner optional
  // empty and value() throws, so this is for folders known to exist.
  std::string handle_of(const CloudPath& path) { return resolve_cloud_folder(layout, path, false).value().value(); }
};

TEST_F(LayoutTest, MissingPathsReadAsEmptyAndTheRootFolderIsMadeOnce) {
  // The key constant has upper-case letters; both the layout and key_folder_name turn them to
  // lower case, so the spelling of the key does not change the folder.
  EXPECT_EQ(layout.key_id(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(list_folder_at_path(layout, key_folder_path(key)).value().empty());
  EXPECT_TRUE(read_meta_at_path(layout, key_folder_path(key)).value().empty());
  EXPECT_EQ(find_oldest_child(layout, locks_folder_path(key), "x").value(), std::nullopt);
  // Reading still makes the top folder crv2, once for the three reads, while the missing folders
  // below it are not made.
  EXPECT_EQ(named("root", "crv2").size(), 1u);
  EXPECT_EQ(store.calls("create_folder"), 1);
}

TEST_F(LayoutTest, TheOldestEntryWins) {
  std::vector<CloudEntry> entries = {
      {.handle = "b", .created_ms = 36000000},
      {.handle = "x"},
      {.handle = "a10", .created_ms = 35999999},
      {.handle = "a1", .created_ms = 35999999},
  };
  // Both a1 and a10 carry 35999999, the earliest time, and the handle breaks the tie as text: a1
  // sorts before a10. Once they are gone, b wins over x because an entry with no time ranks last.
  EXPECT_EQ(oldest_entry(entries)->handle, "a1");
  entries.erase(entries.begin() + 2, entries.end());
  EXPECT_EQ(oldest_entry(entries)->handle, "b");
  EXPECT_EQ(oldest_entry(std::span<const CloudEntry>()), nullptr);
}

TEST_F(LayoutTest, ResolutionCreatesFoldersWithTheirKindAndCachesThem) {
  CloudPath path = device_folder_path(key, device);
  auto handle = resolve_cloud_folder(layout, path, true);
  ASSERT_TRUE(handle && *handle) << (handle ? "none" : handle.error().text());
  std::string key_folder = handle_of(key_folder_path(key));
  EXPECT_EQ(store.object(key_folder)->props, (CloudProps{{"kind", "key"}}));
  EXPECT_EQ(store.object(**handle)->props, (CloudProps{{"kind", "device"}}));
  EXPECT_EQ(store.object(handle_of(devices_folder_path(key)))->props, CloudProps{});
  // The second look-up must come from the cache alone, without a store call.
  int calls = store.total_calls();
  EXPECT_EQ(resolve_cloud_folder(layout, path, false).value(), *handle);
  EXPECT_EQ(store.total_calls(), calls);
}

// The constructor argument false makes a store that keeps no folder properties. The kind then goes
// into a _meta file inside the folder, as compact JSON, and read_meta_at_path gives the same map
// as it would from properties.
TEST_F(LayoutTest, AStoreWithoutFolderPropsGetsTheKindInMeta) {
  MemoryCloudStore plain(false);
  CloudLayout other = new_cloud_layout(plain, key, clock);
  std::string folder = resolve_cloud_folder(other, key_folder_path(key), true).value().value();
  auto children = plain.children_of(folder);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "_meta");
  EXPECT_EQ(std::string(children[0].bytes.begin(), children[0].bytes.end()), R"({"kind":"key"})");
  EXPECT_EQ(read_meta_at_path(other, key_folder_path(key)).value(), (CloudProps{{"kind", "key"}}));
}

TEST_F(LayoutTest, TwoCreatorsConvergeOnTheOldestFolder) {
  std::string keys = resolve_cloud_folder(layout, {"keys"}, true).value().value();
  std::string other;
  // Another device makes the same folder, with an older time, while this
  // one is creating its own.
  store.before_create = [&](const std::string& parent, const std::string& name) {
    // Time 1 makes this copy older than the one being created, so the layout must give up its own
    // folder and return the other handle. The empty() check keeps the hook from adding a second
    // copy.
    if (name == "devices" && other.empty()) other = store.add(parent, name, true, {}, 1);
  };
  CloudLayout second = new_cloud_layout(store, key, clock);
  std::string mine = resolve_cloud_folder(layout, devices_folder_path(key), true).value().value();
  EXPECT_EQ(mine, other);
  std::string key_folder = handle_of(key_folder_path(key));
  EXPECT_EQ(named(key_folder, "devices").size(), 1u);
  EXPECT_EQ(resolve_cloud_folder(second, devices_folder_path(key), true).value(), other);
  EXPECT_FALSE(keys.empty());
}

TEST_F(LayoutTest, ConcurrentCreatorsOnTwoThreadsLeaveOneFolder) {
  for (int round = 0; round < 20; ++round) {
    MemoryCloudStore shared;
    CloudLayout a = new_cloud_layout(shared, key, clock);
    CloudLayout b = new_cloud_layout(shared, key, clock);
    // Both roots are resolved ahead, which leaves the race to the folders below: keys, the key
    // folder and locks.
    ASSERT_TRUE(resolve_cloud_folder(a, {}, true));
    ASSERT_TRUE(resolve_cloud_folder(b, {}, true));
    std::optional<std::string> ha, hb;
    std::thread ta([&] { ha = resolve_cloud_folder(a, locks_folder_path(key), true).value(); });
    std::thread tb([&] { hb = resolve_cloud_folder(b, locks_folder_path(key), true).value(); });
    ta.join();
    tb.join();
    EXPECT_EQ(ha, hb);
    std::string root = *folder_cache_get(a, {});
    int keys_folders = 0;
    for (auto& object : shared.children_of(root)) keys_folders += object.name == "keys";
    EXPECT_EQ(keys_folders, 1);
  }
}

TEST_F(LayoutTest, ThreadsOfOneRunMakeEachFolderOnceWhenTheStoresTimesTie) {
  // Where the store's times tie, a copy made after the first maker listed
  // only its own wins the tie, so both makers would keep theirs and the run's
  // chunks would part between two folders, of which a restore reads one.
  const std::string first = chunk_id('a'), second = chunk_id('b');
  const CloudPath area = chunks_folder_path(key);
  auto prepare = [](const CloudLayout& on, const std::vector<std::string>& ids) {
    return prepare_chunk_folders(on, std::span<const std::string>(ids), 2);
  };
  struct Case {
    const char* name;
    // The folder whose making is interrupted. The maker ids are prepared by the test's own call,
    // the other ids by the thread that the hook starts. In the first case they need prefixes aa
    // and ba and share just the area; in the second both need aa.
    CloudPath contested;
    std::vector<std::string> maker, other;
  };
  for (const Case& c : {
           Case{"the chunk area, by two early uploads", area, {first}, {second}},
           Case{"a prefix folder, by the upload and an early upload", cloud_path_push(area, "aa"), {first, second},
                {first}},
       }) {
    MemoryCloudStore tied;
    tied.tie_times(true);
    CloudLayout run = new_cloud_layout(tied, key, clock);
    std::atomic<bool> started = false, other_done = false;
    std::optional<ErrorOr<void>> other_result;
    std::thread other;
    tied.before_create = [&](const std::string&, const std::string& name) {
      // The exchange lets the hook act once: it returns for other names and for a second making of
      // the contested folder, which would otherwise start a thread over one not yet joined.
      if (name != c.contested.back() || started.exchange(true)) return;
      // The other thread asks for the folder while this one makes it.
      other = std::thread([&] {
        other_result = prepare(run, c.other);
        other_done = true;
      });
      // The folder must not be finished before the other thread has asked for it. The loop below
      // goes on once that thread is counted as waiting or has already finished, so it also ends
      // where nothing makes the thread wait, and the number of copies then decides.
      auto other_waits = [&] {
        std::lock_guard lock(run.folders().mutex);
        return run.folders().waiting > 0;
      };
      while (!other_done && !other_waits()) std::this_thread::yield();
    };
    auto made = prepare(run, c.maker);
    // Joined before the assertions, since a failed ASSERT returns from the test and a thread that
    // is still joinable ends the program when destroyed. After the join other_result can be read
    // without a race.
    other.join();
    ASSERT_TRUE(made) << c.name << ": " << made.error();
    ASSERT_TRUE(other_result && *other_result) << c.name;
    CloudPath parent_path(c.contested.begin(), c.contested.end() - 1);
    std::string parent = resolve_cloud_folder(run, parent_path, false).value().value();
    std::vector<std::string> copies;
    for (auto& object : tied.children_of(parent))
      if (object.name == c.contested.back()) copies.push_back(object.handle);
    ASSERT_EQ(copies.size(), 1u) << c.name;
    EXPECT_EQ(folder_cache_get(run, c.contested), copies[0]) << c.name;
    // A fresh reader, as a restore is, takes the same folder.
    CloudLayout reader = new_cloud_layout(tied, key, clock);
    EXPECT_EQ(resolve_cloud_folder(reader, c.contested, false).value(), copies[0]) << c.name;
  }
}

TEST_F(LayoutTest, TheLayoutsOfOneRunLookEachFolderUpOnce) {
  CloudPath path = locks_folder_path(key);
  EXPECT_EQ(resolve_cloud_folder(layout, path, false).value(), std::nullopt);
  int finds = store.calls("find_child");  // "crv2", then "keys", missing
  CloudLayout later = new_cloud_layout(store, key, clock, layout.shared_folders());
  // Each folder made is looked for once, right after it is made: "keys" was
  // found missing, and nothing is looked for inside a folder just made.
  std::string locks = resolve_cloud_folder(later, path, true).value().value();
  // The four are crv2 from the first look-up, then keys, the key folder and locks; the three made
  // here explain the three extra look-ups.
  EXPECT_EQ(store.calls("create_folder"), 4);
  EXPECT_EQ(store.calls("find_child"), finds + 3);
  CloudLayout last = new_cloud_layout(store, key, clock, later.shared_folders());
  EXPECT_EQ(resolve_cloud_folder(last, path, false).value(), locks);
  EXPECT_EQ(store.calls("find_child"), finds + 3);
  // A layout of its own looks everything up again.
  CloudLayout other = new_cloud_layout(store, key, clock);
  EXPECT_EQ(resolve_cloud_folder(other, path, false).value(), locks);
  // The fresh layout looks up crv2, keys, the key folder and locks: 4 more on top of the 3.
  EXPECT_EQ(store.calls("find_child"), finds + 7);
}

TEST_F(LayoutTest, AStaleCachedHandleListsEmptyOnceAndIsResolvedAfresh) {
  CloudPath path = locks_folder_path(key);
  std::string first = resolve_cloud_folder(layout, path, true).value().value();
  // The cache still holds the handle of the removed folder while a new one of the same name takes
  // its place. Listing the old handle gives an empty page without an error, and the next listing
  // resolves the path again and sees the one entry. A single empty page is thus no proof that a
  // folder is empty.
  store.remove(first);
  std::string again = store.add(handle_of(key_folder_path(key)), "locks", true);
  store.add(again, "shared-x", false);
  auto page = list_page_at_path(layout, path, std::nullopt, 100);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->entries.empty());
  EXPECT_EQ(page->next_page_token, std::nullopt);
  EXPECT_EQ(list_folder_at_path(layout, path).value().size(), 1u);
}

TEST_F(LayoutTest, FullListingsWalkEveryPage) {
  std::string folder = resolve_cloud_folder(layout, chunks_folder_path(key), true).value().value();
  for (int i = 0; i < 2500; ++i) store.add(folder, std::to_string(i), false);
  auto all = list_folder_at_path(layout, chunks_folder_path(key));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 2500u);
  EXPECT_EQ(all->back().name, "2499");
  // The full listing follows the page tokens: three pages cover the 2500 entries.
  EXPECT_EQ(store.calls("list_children"), 3);
}

TEST_F(LayoutTest, MetadataMergesInPropsOrInTheMetaFile) {
  for (bool props : {true, false}) {
    MemoryCloudStore target(props);
    CloudLayout l = new_cloud_layout(target, key, clock);
    CloudPath path = device_folder_path(key, device);
    ASSERT_TRUE(write_folder_meta(l, path, {{"name", "Desk"}, {"gone", "x"}}));
    // A value of nullopt removes the name, and names not mentioned stay: gone disappears, other is
    // added, name and the kind from creation remain. Both sorts of store must give the same map.
    ASSERT_TRUE(write_folder_meta(l, path, {{"gone", std::nullopt}, {"other", "y"}}));
    EXPECT_EQ(read_meta_at_path(l, path).value(), (CloudProps{{"kind", "device"}, {"name", "Desk"}, {"other", "y"}}))
        << props;
  }
}

TEST_F(LayoutTest, MetaFilesMustBeObjectsOfStrings) {
  EXPECT_EQ(parse_meta_json(bytes(R"({"a":"b"})")).value(), (CloudProps{{"a", "b"}}));
  // Refused are a value that is no string, a top level that is no object, no text at all, and text
  // after the object.
  for (std::string_view bad : {R"({"a":1})", "[]", "", R"({"a":"b"} x)"})
    EXPECT_TRUE(testkit::error_of(parse_meta_json(bytes(bad))).text().starts_with("invalid folder metadata: ")) << bad;
  EXPECT_EQ(encode_folder_meta({{"b", "2"}, {"a", "1"}}).value(), R"({"a":"1","b":"2"})");
}

TEST_F(LayoutTest, KeyFolderBytesAddUpAndNeverGoBelowZero) {
  ASSERT_TRUE(ensure_key_folder(layout, device, "Desk"));
  CloudProps meta = read_meta_at_path(layout, key_folder_path(key)).value();
  EXPECT_EQ(meta.at("chunk_bytes"), "0");
  EXPECT_EQ(meta.at("created_by"), device);
  EXPECT_EQ(meta.at("created_by_name"), "Desk");
  EXPECT_EQ(base::parse_rfc3339_ms(meta.at("created_at")), clock.wall_ms());
  // Text that is no number counts as 0, so abc + 500 is 500. 100 - 300 would be -200 and is raised
  // to 0. The limit applies to the sum and not to the stored value: -5 + 6 gives 1, where a clamp
  // before adding would give 6.
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
      {"abc", 500, "500"}, {"100", -300, "0"}, {"+7", 3, "10"}, {"-5", 6, "1"}};
  for (const auto& [before, delta, after] : cases) {
    ASSERT_TRUE(write_folder_meta(layout, key_folder_path(key), {{"chunk_bytes", before}}));
    ASSERT_TRUE(add_key_folder_bytes(layout, delta));
    EXPECT_EQ(read_meta_at_path(layout, key_folder_path(key))->at("chunk_bytes"), after) << before;
  }
  int calls = store.total_calls();
  ASSERT_TRUE(add_key_folder_bytes(layout, 0));
  EXPECT_EQ(store.total_calls(), calls);
  // An existing key folder is left as it is.
  ASSERT_TRUE(ensure_key_folder(layout, "other", "Other"));
  EXPECT_EQ(read_meta_at_path(layout, key_folder_path(key))->at("created_by"), device);
}

TEST_F(LayoutTest, TheKeysRevocationIsFoundBeforeTheDevices) {
  std::string revoked = resolve_cloud_folder(layout, revoked_folder_path(), true).value().value();
  EXPECT_EQ(find_revocation(layout, device).value(), std::nullopt);
  store.add(revoked, "d-" + device, false, {}, 1, 1, CloudProps{{"revoked_by_name", "A"}});
  EXPECT_EQ(find_revocation(layout, device).value()->name, "d-" + device);
  // The key's record is the younger one here (2 against 1) and still wins, so the choice goes by
  // kind and not by age. It was added without properties, hence the empty props.
  store.add(revoked, key_folder_name(key), false, {}, 2, 2);
  auto record = find_revocation(layout, device).value();
  EXPECT_EQ(record->name, "k-0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(record->props.empty());
}

TEST_F(LayoutTest, ABadChunkIdFailsBeforeAnyStoreCall) {
  std::string upper = "A" + std::string(63, 'a');
  EXPECT_EQ(testkit::error_of(store_chunk_object(layout, upper, bytes("x"))), "invalid chunk ID: " + upper);
  // The valid id stands first, so a check made id by id while listing would already have called
  // the store; the ids have to be checked before that starts.
  std::vector<std::string> ids = {chunk_id('b'), upper};
  EXPECT_EQ(testkit::error_of(group_chunks_by_prefix(layout, std::span<const std::string>(ids))),
            "invalid chunk ID: " + upper);
  EXPECT_EQ(store.total_calls(), 0);
}

TEST_F(LayoutTest, ALostUploadReplyIsTakenWhenTheObjectArrived) {
  std::string folder = resolve_cloud_folder(layout, chunks_folder_path(key), true).value().value();
  // The limit of 100 bytes is above the 5 bytes of "whole", so the object arrives complete and
  // just the reply is lost. The upload then finds the object in the folder and does not send it
  // again.
  store.truncate_upload("put_file_no_replace", 1, 100, "failed to read response body: reset");
  auto stored = put_object_retrying(store, clock, folder, "c", filled_from(bytes("whole")));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(store.calls("put_file_no_replace"), 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(LayoutTest, TransportFailuresAreRetriedTwiceWithBackOff) {
  std::string folder = resolve_cloud_folder(layout, chunks_folder_path(key), true).value().value();
  // Three failures use up the first attempt and both retries, so the last message comes back. The
  // waits are 4 and 8 seconds on the fake clock, which records them.
  for (int n = 1; n <= 3; ++n) store.fail_call("put_file_no_replace", n, "http request failed: " + std::to_string(n));
  EXPECT_EQ(testkit::error_of(put_object_retrying(store, clock, folder, "c", filled_from(bytes("x")))),
            "http request failed: 3");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(4), std::chrono::seconds(8)}));

  store.fail_call("put_file_no_replace", 1, "quota exceeded");
  EXPECT_EQ(testkit::error_of(put_object_retrying(store, clock, folder, "c", filled_from(bytes("x")))),
            "quota exceeded");
  // Three calls from before plus one: an error that is no transport failure is returned at once.
  EXPECT_EQ(store.calls("put_file_no_replace"), 4);
}

TEST_F(LayoutTest, AChunkUploadIntoAVanishedPrefixFolderIsRetriedOnce) {
  std::string id = chunk_id('c');
  ASSERT_TRUE(store_chunk_object(layout, id, bytes("first")));
  CloudPath prefix = cloud_path_push(chunks_folder_path(key), "ca");
  // The layout still has the removed folder's handle cached, so the upload into it fails first and
  // the retry has to resolve the prefix anew. The 6 bytes of "second" show which upload arrived.
  store.remove(handle_of(prefix));
  ASSERT_TRUE(store_chunk_object(layout, id, bytes("second")));
  auto listed = list_folder_at_path(layout, prefix).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].size, 6u);
}

TEST_F(LayoutTest, ChunkCopiesAreOrderedBestFirst) {
  std::string id = chunk_id('a'), other = chunk_id('b'), sizeless = chunk_id('d');
  CloudPath a_prefix = cloud_path_push(chunks_folder_path(key), "aa");
  std::string a_folder = resolve_cloud_folder(layout, a_prefix, true).value().value();
  std::string good = store.add(a_folder, id, false, Bytes(60));
  std::string truncated = store.add(a_folder, id, false, Bytes(10));
  std::string wrong_size = store.add(a_folder, id, false, Bytes(61));
  std::string b_folder = resolve_cloud_folder(layout, cloud_path_push(chunks_folder_path(key), "ba"), true).value().value();
  std::string b_entry = store.add(b_folder, other, false, Bytes(40));
  // The first id is wanted at 60 bytes, the other two at an unknown size. The third has no prefix
  // folder in the store and must be absent from the result instead of mapped to an empty list.
  std::vector<ChunkWant> wants = {{id, 60}, {other, std::nullopt}, {sizeless, std::nullopt}};
  std::vector<std::string> order;
  // Prefix folders listed one after another or side by side: one answer.
  for (std::size_t workers : {1u, 4u}) {
    auto found = group_chunks_by_prefix(layout, std::span<const ChunkWant>(wants), workers);
    ASSERT_TRUE(found) << found.error();
    order.clear();
    for (const CloudEntry& entry : found->at(id)) order.push_back(entry.handle);
    // The copy of exactly 60 bytes comes first, then 61, then 10, although they were added in the
    // order 60, 10, 61.
    EXPECT_EQ(order, (std::vector<std::string>{good, wrong_size, truncated})) << workers;
    EXPECT_EQ(found->at(other).front().handle, b_entry) << workers;
    EXPECT_FALSE(found->contains(sizeless)) << workers;
    // A listing that fails fails the whole answer, whichever listing it is.
    store.fail_call("list_children", 2, "cloudServerError::503");
    EXPECT_EQ(testkit::error_of(group_chunks_by_prefix(layout, std::span<const ChunkWant>(wants), workers)),
              "cloudServerError::503");
  }

  // A copy listed without a size counts as present, after a plausible one.
  std::string sizeless_copy = store.add(a_folder, id, false, Bytes(5));
  store.hide_size(sizeless_copy);
  order.clear();
  auto again = group_chunks_by_prefix(layout, std::span<const ChunkWant>(wants)).value();
  for (const CloudEntry& entry : again.at(id)) order.push_back(entry.handle);
  EXPECT_EQ(order, (std::vector<std::string>{good, sizeless_copy, wrong_size, truncated}));
}

TEST_F(LayoutTest, ChunksOfManyPrefixesAreFoundThroughOneListingOfTheChunkArea) {
  // Another device's layout made the prefix folders: this one knows none.
  CloudLayout other = new_cloud_layout(store, key, clock);
  for (char first : {'a', 'b', 'c'}) ASSERT_TRUE(store_chunk_object(other, chunk_id(first), bytes("sealed")));
  // Resolves the area beforehand so that the look-ups for the path down to it stay out of the
  // counts.
  ASSERT_TRUE(resolve_cloud_folder(layout, chunks_folder_path(key), false).value());
  int lookups = store.calls("find_child"), listings = store.calls("list_children");

  std::vector<std::string> ids = {chunk_id('a'), chunk_id('b'), chunk_id('c'), chunk_id('d')};
  auto found = group_chunks_by_prefix(layout, std::span<const std::string>(ids));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 3u);
  EXPECT_FALSE(found->contains(chunk_id('d')));
  // The area once, then each prefix folder that is there; no look-ups.
  EXPECT_EQ(store.calls("find_child") - lookups, 0);
  EXPECT_EQ(store.calls("list_children") - listings, 4);

  // The prefix the listing did not show is made without asking for it first;
  // only the check for a concurrent maker's copy follows.
  lookups = store.calls("find_child");
  ASSERT_TRUE(prepare_chunk_folders(layout, std::span<const std::string>(ids)));
  EXPECT_EQ(store.calls("find_child") - lookups, 1);
  EXPECT_EQ(named(handle_of(chunks_folder_path(key)), "da").size(), 1u);

  // Several workers share the making, each folder made by one of them.
  std::vector<std::string> more;
  for (char first : std::string("0123456789")) more.push_back(chunk_id(first));
  ASSERT_TRUE(prepare_chunk_folders(layout, std::span<const std::string>(more), 4));
  for (const std::string& id : more) EXPECT_EQ(named(handle_of(chunks_folder_path(key)), id.substr(0, 2)).size(), 1u) << id;
}

TEST_F(LayoutTest, PrefixFoldersAreListedSideBySide) {
  CloudLayout other = new_cloud_layout(store, key, clock);
  std::vector<std::string> ids;
  for (char first : std::string("01234567")) {
    ids.push_back(chunk_id(first));
    ASSERT_TRUE(store_chunk_object(other, ids.back(), bytes("sealed")));
  }
  ASSERT_TRUE(resolve_cloud_folder(layout, chunks_folder_path(key), false).value());
  // The first prefix listing waits for a second one to end beside it; one
  // by one, it would wait in vain (the bound only ends a failing run).
  const int area_listing = store.calls("list_children") + 1;
  std::mutex mutex;
  std::condition_variable ended;
  int prefix_listings = 0;
  bool side_by_side = false;
  store.after_list = [&](int call) {
    if (call <= area_listing) return;
    std::unique_lock lock(mutex);
    ++prefix_listings;
    ended.notify_all();
    // Just the first prefix listing waits. The wait releases the mutex meanwhile, so a second
    // worker can enter the hook and raise the count to 2.
    if (call == area_listing + 1 &&
        ended.wait_for(lock, std::chrono::seconds(30), [&] { return prefix_listings >= 2; }))
      side_by_side = true;
  };
  auto found = group_chunks_by_prefix(layout, std::span<const std::string>(ids), 4);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(side_by_side);
  EXPECT_EQ(found->size(), ids.size());
  for (const std::string& id : ids) EXPECT_EQ(found->at(id).size(), 1u) << id;
  store.after_list = nullptr;

  // One failing listing among them fails the whole look-up.
  store.fail_call("list_children", 3, "listing failed");
  EXPECT_EQ(testkit::error_of(group_chunks_by_prefix(layout, std::span<const std::string>(ids), 4)), "listing failed");
}

TEST_F(LayoutTest, PrefixFoldersAreAllMadeBeforeAnyIsCheckedAndTheOldestStillWins) {
  // The checks for another maker's copy are one listing of the area; when
  // that listing fails, one look-up per folder.
  CloudPath area_path = chunks_folder_path(key);
  ASSERT_TRUE(resolve_cloud_folder(layout, area_path, true));
  std::string area = handle_of(area_path);
  for (bool listing_fails : {false, true}) {
    CloudLayout fresh = new_cloud_layout(store, key, clock);
    // Prefixes "0a".."9a", then "0b".."9b".
    const char second = listing_fails ? 'b' : 'a';
    std::vector<std::string> ids;
    for (char first : std::string("0123456789")) ids.push_back(std::string{first, second} + std::string(62, 'a'));
    const std::string contested{'3', second};
    // Another device makes one with an older time while this one makes its own.
    std::mutex seen_mutex;
    std::string other;
    std::vector<std::pair<int, int>> checks_at_create;
    store.before_create = [&](const std::string& parent, const std::string& name) {
      std::lock_guard lock(seen_mutex);
      checks_at_create.emplace_back(store.calls("find_child"), store.calls("list_children"));
      if (name == contested && other.empty()) other = store.add(parent, name, true, {}, 1);
    };
    if (listing_fails) store.fail_call("list_children", 1, "listing failed");
    ASSERT_TRUE(prepare_chunk_folders(fresh, std::span<const std::string>(ids), 4)) << listing_fails;
    store.before_create = nullptr;
    ASSERT_EQ(checks_at_create.size(), ids.size());
    // No check for another maker's copy ran while folders were still being made.
    for (auto seen : checks_at_create) EXPECT_EQ(seen, checks_at_create.front()) << listing_fails;
    auto [lookups, listings] = checks_at_create.front();
    EXPECT_EQ(store.calls("list_children") - listings, 1) << listing_fails;
    // The failed listing costs 10 look-ups, one for each id; the good one answers for all folders
    // at once.
    EXPECT_EQ(store.calls("find_child") - lookups, listing_fails ? static_cast<int>(ids.size()) : 0) << listing_fails;
    for (const std::string& id : ids) EXPECT_EQ(named(area, id.substr(0, 2)).size(), 1u) << id << " " << listing_fails;
    EXPECT_EQ(folder_cache_get(fresh, cloud_path_push(area_path, contested)), other) << listing_fails;
  }
}

TEST_F(LayoutTest, ARevocationLookUpAsksForAMissingRecordsFolderOnce) {
  // With the root known, the one look-up counted is for the revoked folder. Its absence is
  // remembered, so the search for the key's record and the search for the device's record do not
  // each ask for it.
  ASSERT_TRUE(resolve_cloud_folder(layout, {}, false));
  int lookups = store.calls("find_child");
  EXPECT_EQ(find_revocation(layout, device).value(), std::nullopt);
  EXPECT_EQ(store.calls("find_child") - lookups, 1);
}

TEST(CloudNames, FolderNamesAndTheirParsers) {
  std::string hex(32, 'a');
  EXPECT_EQ(parse_key_id("k-" + hex), hex);
  EXPECT_EQ(parse_key_id("k-" + std::string(31, 'a') + "A"), std::nullopt);
  EXPECT_EQ(parse_device_id("d-" + hex), hex);
  EXPECT_EQ(parse_device_id("k-" + hex), std::nullopt);
  // Copy 0 is the folder without a suffix, and x0 is refused, while x+3 is read as 3. The largest
  // copy number is 4294967295, the top of 32 unsigned bits; one more is refused rather than
  // wrapped.
  const std::vector<std::pair<std::string, std::optional<ProjectFolderId>>> projects = {
      {"p-" + hex, ProjectFolderId{hex, 0}},
      {"p-" + hex + "x+3", ProjectFolderId{hex, 3}},
      {"p-" + hex + "x4294967295", ProjectFolderId{hex, 4294967295u}},
      {"p-" + hex + "x0", std::nullopt},
      {"p-" + hex + "x", std::nullopt},
      {"p-" + hex + "x+", std::nullopt},
      {"p-" + hex + "x-1", std::nullopt},
      {"p-" + hex + "x4294967296", std::nullopt},
      {"p-" + std::string(31, 'a') + "B", std::nullopt},
  };
  for (const auto& [name, expected] : projects) EXPECT_EQ(parse_project_folder_id(name), expected) << name;
  EXPECT_EQ(project_folder_name("ABCDEF" + std::string(26, '0'), 2), "p-abcdef" + std::string(26, '0') + "x2");
  EXPECT_EQ(chunk_shard_prefix(chunk_id('f')).value(), "fa");
}

TEST(CloudNames, PathShapesAndBackupReferences) {
  std::string k = "k-" + std::string(32, 'a'), d = "d-" + std::string(32, 'b'), p = "p-" + std::string(32, 'c');
  for (const CloudPath& good : std::vector<CloudPath>{{}, {"keys"}, {"revoked"}, {"revoked", "x"}, {"keys", k},
                                                      {"keys", k, "locks"}, {"keys", k, "chunks", "0f"},
                                                      {"keys", k, "devices", d, p}})
    EXPECT_TRUE(classify_cloud_path(good)) << join_cloud_path(good, "");
  EXPECT_EQ(testkit::error_of(classify_cloud_path({"keys", k, "chunks", "0F"})),
            "invalidCloudPath::keys/" + k + "/chunks/0F");
  // A project folder is the deepest path allowed here, so a manifest name has to be split off
  // before its folder can be classified.
  EXPECT_FALSE(classify_cloud_path({"keys", k, "devices", d, p, "x"}));
  EXPECT_FALSE(classify_cloud_path({"other"}));

  std::string folder = "keys/" + k + "/devices/" + d + "/" + p;
  auto reference = parse_backup_reference(folder + "/g-12");
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_EQ(reference->manifest, "g-12");
  EXPECT_EQ(join_cloud_path(reference->folder, reference->manifest), folder + "/g-12");
  RemoteObjectIds ids = parse_remote_object_ids(reference->folder);
  EXPECT_EQ(ids.key_id, std::string(32, 'a'));
  EXPECT_EQ(ids.project_id, std::string(32, 'c'));
  // In turn: a trailing slash, no device and project folder, a manifest name without digits, and
  // an empty manifest name.
  for (const std::string& bad : {folder + "/g-12/", "keys/" + k + "/current", folder + "/g-x", folder + "/"})
    EXPECT_EQ(testkit::error_of(parse_backup_reference(bad)),
              "invalidBackupManifest::invalid cloud backup reference") << bad;
}

TEST(CloudNames, EncryptedProjectNamesFitEightPieces) {
  BackupKey backup{};
  backup[0] = 7;
  // A name of 572 bytes fills the eighth piece to its 100 characters, so one more byte has no
  // piece to go to and the name is refused, not cut.
  auto update = encode_cloud_project_name(backup, std::string(572, 'n'));
  ASSERT_TRUE(update) << update.error();
  CloudProps props;
  // The update also lists pieces to remove, with no value; they are left out to get the properties
  // as a store would hold them.
  for (const auto& [name, value] : *update)
    if (value) props[name] = *value;
  EXPECT_EQ(props.size(), 8u);
  EXPECT_EQ(props.at("name_enc7").size(), 100u);
  EXPECT_EQ(decode_cloud_project_name(backup, props), std::string(572, 'n'));
  EXPECT_EQ(testkit::error_of(encode_cloud_project_name(backup, std::string(573, 'n'))),
            "invalidProjectName::the project folder name is too long for the cloud backup");

  // Whatever the length, the text carries no padding and reads back.
  for (std::string name : {"", "a", "ab", "abc"}) {
    auto pieces = encode_cloud_project_name(backup, name);
    ASSERT_TRUE(pieces) << pieces.error();
    CloudProps one_piece;
    for (const auto& [piece, value] : *pieces)
      if (value) one_piece[piece] = *value;
    // Even the empty name gives one piece, so it can be told from a missing name, which decodes to
    // nullopt.
    ASSERT_EQ(one_piece.size(), 1u) << name;
    EXPECT_EQ(one_piece.at("name_enc0").find('='), std::string::npos) << name;
    EXPECT_EQ(decode_cloud_project_name(backup, one_piece), name) << name;
  }

  auto short_name = encode_cloud_project_name(backup, "写真").value();
  // An unused piece is present with no value, so that merging the update into the folder's
  // metadata removes what a longer earlier name left there.
  EXPECT_EQ(short_name.at("name_enc1"), std::nullopt);
  CloudProps one{{"name_enc0", *short_name.at("name_enc0")}};
  EXPECT_EQ(decode_cloud_project_name(backup, one), "写真");
  BackupKey wrong{};
  // Another key gives no name at all rather than a garbled one.
  EXPECT_EQ(decode_cloud_project_name(wrong, one), std::nullopt);
  // A gap ends the text: pieces after it are not read.
  props.erase("name_enc3");
  EXPECT_EQ(decode_cloud_project_name(backup, props), std::nullopt);
  EXPECT_EQ(decode_cloud_project_name(backup, {{"name_enc0", one.at("name_enc0") + "="}}), std::nullopt);
  EXPECT_EQ(decode_cloud_project_name(backup, {}), std::nullopt);
}

}  // namespace
