// The upload under the cloud lock against an in-memory store with faults:
// after every scenario the slot's "current" must restore to one of the
// project's states and the run must leave no work folder or lock behind.

#include "cloud_backup/upload_generations.hpp"
#include "cloud_backup/upload_references.hpp"
#include "cloud_backup_upload_fixture.hpp"
#include "cloud_store/storage_full.hpp"
#include "plugin/host.hpp"
#include "plugin/registry.hpp"
#include "plugin_test_support.hpp"
#include "error_text.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

namespace corvane::testkit {
namespace {

using cloud_backup::CloudBackupSummary;
using Fault = FaultingStore::Fault;
using namespace cloud_backup;

class CloudBackupUpload : public CloudBackupUploadTest {
 protected:
  void SetUp() override {
    CloudBackupUploadTest::SetUp();
    if (IsSkipped()) return;
    make_project();
  }

  // A first good backup, then a change, so that a failed second run has a
  // previous state to leave intact.
  std::map<std::string, std::string> first_backup_then_change() {
    auto first = backup();
    EXPECT_TRUE(first) << first.error();
    auto state = project_tree();
    ++changes_;
    write("notes.txt", "notes " + std::to_string(changes_));
    write("new.bin", std::string(300000, static_cast<char>('a' + changes_)));
    return state;
  }

  // Fails the chosen uploads by object name; counts the attempts.
  // Fails the first upload the test picks, and its retries, `times` times.
  void fail_uploads(std::function<bool(const std::string&)> which, std::string error, int times) {
    attempts_ = 0;
    failing_name_.clear();
    faults_->fault = [=, this](std::string_view operation, const std::string& name) -> std::optional<Fault> {
      std::lock_guard guard(target_mutex_);
      if (operation == "delete" || !which(name)) return std::nullopt;
      if (failing_name_.empty()) failing_name_ = name;
      if (name != failing_name_ || ++attempts_ > times) return std::nullopt;
      return Fault{error, std::nullopt};
    };
  }

  // Every stage of the upload failing in turn: retried once, three times,
  // not retryable; after each the previous backup still restores.
  void check_failures_at_each_stage();
  // A chunk the preparation took as stored, gone by the time of the lock.
  void check_deleted_chunk_is_rebuilt();

  FaultingStore* faults_ = &store_;
  int changes_ = 0;
  std::atomic<int> attempts_{0};
  std::mutex target_mutex_;
  std::string failing_name_;
};

bool chunk(const std::string& name) { return is_chunk_name(name); }

TEST_F(CloudBackupUpload, AFirstBackupSendsEveryChunkThenTheManifest) {
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  std::size_t local = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work->snapshot_folder() / "chunks")) {
    (void)entry;
    ++local;
  }
  auto summary = upload(*work);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (CloudBackupSummary{local + 1, 0}));
  EXPECT_TRUE(generation_names().empty());
  // Each chunk's work file went once the target took it; the folder stays
  // with its owner.
  EXPECT_TRUE(std::filesystem::is_empty(work->snapshot_folder() / "chunks"));
  EXPECT_TRUE(std::filesystem::exists(work->snapshot_folder() / "manifest.enc"));
  work.value() = {};
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, ASecondBackupSendsOnlyWhatChangedAndKeepsTheOldManifest) {
  auto before = first_backup_then_change();
  Bytes old_current = *slot_bytes("current");
  auto summary = backup();
  ASSERT_TRUE(summary) << summary.error();
  // The two chunks of the large file were reused from the target.
  EXPECT_LE(summary->transferred_files, 3u);
  auto generations = generation_names();
  ASSERT_EQ(generations.size(), 1u);
  EXPECT_EQ(*slot_bytes(generations[0]), old_current);
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, AFileChangedInPartSealsOnlyTheChunksTheTargetLacks) {
  ASSERT_TRUE(backup());
  // The large file's first 4 MiB stay as they were; its tail changes.
  std::string large = project_tree().at("large.bin");
  large.back() = static_cast<char>(large.back() + 1);
  write("large.bin", large);
  age_files();
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  for (const auto& entry : std::filesystem::directory_iterator(work->snapshot_folder() / "chunks"))
    EXPECT_LT(entry.file_size(), encrypted_backup::file_chunk_size) << entry.path();
  auto summary = upload(*work);
  ASSERT_TRUE(summary) << summary.error();
  work.value() = {};
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, GenerationsBeyondTheCountArePruned) {
  for (int run = 0; run < 4; ++run) {
    write("notes.txt", "run " + std::to_string(run));
    ASSERT_TRUE(backup(2));
  }
  EXPECT_EQ(generation_names().size(), 2u);
  write("notes.txt", "without generations");
  ASSERT_TRUE(backup(0));
  EXPECT_EQ(generation_names().size(), 2u);
  expect_slot_restores_to(project_tree());
}

void CloudBackupUpload::check_failures_at_each_stage() {
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> which;
    std::string error;
    int times;
    std::optional<std::string> outcome;  // none: the backup succeeds
    std::optional<int> attempts;
  };
  const std::string network = "cloudServerError::connection reset";
  const std::vector<Case> cases{
      {"chunk retried once", chunk, network, 1, std::nullopt, std::nullopt},
      {"chunk failing three times", chunk, network, 3, "cloudTransferFailed::1 of 2 files", 3},
      {"chunk not retryable", chunk, "notAuthorized::signed out", 1, "cloudTransferFailed::", 1},
      {"chunk refused by a full target", chunk, cloud_storage_full_error.text(), 1,
       cloud_storage_full_error.text(), 1},
      {"manifest retried once", [](const std::string& n) { return n == "current"; }, network, 1, std::nullopt,
       std::nullopt},
      {"manifest failing three times", [](const std::string& n) { return n == "current"; }, network, 3, network, 3},
      {"generation copy failing", [](const std::string& n) { return n.starts_with("g-"); }, network, 1, network, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto before = first_backup_then_change();
    fail_uploads(test.which, test.error, test.times);
    auto summary = backup();
    faults_->fault = nullptr;
    if (!test.outcome) {
      ASSERT_TRUE(summary) << summary.error();
      expect_slot_restores_to(project_tree());
    } else {
      ASSERT_FALSE(summary);
      EXPECT_TRUE(summary.error().text().starts_with(*test.outcome)) << summary.error();
      if (test.attempts) {
        EXPECT_EQ(attempts_.load(), *test.attempts);
      }
      expect_slot_restores_to(before);
    }
    expect_nothing_left();
    // Back to one state for the next case.
    ASSERT_TRUE(backup());
  }
}

TEST_F(CloudBackupUpload, FailuresAtEachStageLeaveThePreviousBackupRestorable) { check_failures_at_each_stage(); }

TEST_F(CloudBackupUpload, AFailedChunkIsNamedInTheErrorWithTheCounts) {
  first_backup_then_change();
  fail_uploads(chunk, "notAuthorized::signed out", 100);
  auto summary = backup();
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().text().ends_with("files could not be transferred (notAuthorized::signed out)"))
      << summary.error();
}

TEST_F(CloudBackupUpload, ATruncatedChunkOnTheTargetIsSentAgainBesideIt) {
  ASSERT_TRUE(backup());
  // Truncate the stored copies of the large file's chunks, whose sizes are
  // known from the file's length.
  int truncated = 0;
  for (auto& [id, copies] : stored_chunks()) {
    const MemoryObject& copy = copies.front();
    if (copy.bytes.size() < 1024 * 1024) continue;
    memory_.remove(copy.handle);
    memory_.add(copy.parent, copy.name, false, Bytes(copy.bytes.begin(), copy.bytes.begin() + 1000));
    ++truncated;
  }
  ASSERT_EQ(truncated, 2);
  write("notes.txt", "changed");
  auto summary = backup();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(replans_, 1);
  // The bad copies stay (nothing is deleted under the shared lock), the good
  // ones arrive beside them.
  int doubled = 0;
  for (const auto& [id, copies] : stored_chunks()) doubled += copies.size() == 2;
  EXPECT_EQ(doubled, 2);
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, AChunkVerificationFoundBrokenIsSentAgainBesideIt) {
  ASSERT_TRUE(backup());
  // Damage the large file's chunks in place without changing their sizes:
  // a listing cannot tell them from good ones.
  std::set<std::string> damaged_ids;
  for (auto& [id, copies] : stored_chunks()) {
    const MemoryObject copy = copies.front();
    if (copy.bytes.size() < 1024 * 1024) continue;
    Bytes bytes(copy.bytes.begin(), copy.bytes.end());
    bytes[bytes.size() / 2] ^= 0xff;
    memory_.remove(copy.handle);
    broken_copies_.insert(memory_.add(copy.parent, copy.name, false, bytes));
    damaged_ids.insert(id);
  }
  ASSERT_EQ(damaged_ids.size(), 2u);
  write("notes.txt", "changed");
  auto summary = backup();
  ASSERT_TRUE(summary) << summary.error();
  // The damaged copies stay (nothing is deleted under the shared lock); a
  // good copy of each arrives beside it, and the restore takes that one.
  for (const auto& [id, copies] : stored_chunks())
    EXPECT_EQ(copies.size(), damaged_ids.contains(id) ? 2u : 1u) << id;
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, APartOfAChunkLeftByAFailedRunIsNotTakenForTheChunk) {
  int calls = 0;
  store_.fault = [&](std::string_view operation, const std::string& name) -> std::optional<Fault> {
    if (operation != "put_file_no_replace" || !chunk(name) || ++calls > 1) return std::nullopt;
    return Fault{"notAuthorized::signed out mid-upload", 500};
  };
  ASSERT_FALSE(backup());
  store_.fault = nullptr;
  ASSERT_TRUE(backup());
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

// A target that answers success for a cut copy must not make the run
// complete: the copy would pass for the chunk in every later listing-based
// check where sizes are unknown.
TEST_F(CloudBackupUpload, ATargetKeepingPartOfAChunkWhileAnsweringSuccessFailsTheRun) {
  auto before = first_backup_then_change();
  std::string cut;
  std::size_t whole = 0;
  faults_->keeps_only = [&](const std::string& name, std::size_t size) -> std::optional<std::size_t> {
    std::lock_guard guard(target_mutex_);
    if (!chunk(name) || (!cut.empty() && name != cut)) return std::nullopt;
    cut = name;
    whole = size;
    return size - 1;
  };
  auto summary = backup();
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().text().starts_with("cloudTransferFailed::1 of ")) << summary.error();
  EXPECT_TRUE(summary.error().text().ends_with(fmt::format(" files could not be transferred (cloudShortWrite::the backup "
                                                    "target kept {} of the {} bytes of {})",
                                                    whole - 1, whole, cut)))
      << summary.error();
  expect_slot_restores_to(before);

  // An honest target again: the chunk goes up whole beside the cut copies.
  faults_->keeps_only = nullptr;
  ASSERT_TRUE(backup());
  auto copies = stored_chunks()[cut];
  EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                          [&](const MemoryObject& copy) { return copy.bytes.size() == whole; }),
            1);
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

// Workers making one prefix folder at once could each keep their own copy
// on a store that lists new folders late; a restore looks only in the oldest.
TEST_F(CloudBackupUpload, ChunkFoldersAreMadeBeforeAnyChunkGoesUp) {
  for (int i = 0; i < 40; ++i) write(fmt::format("large-{}.bin", i), std::string(300 * 1024 + i, static_cast<char>('a' + i % 26)));
  std::vector<std::string> calls;
  std::mutex mutex;
  store_.before = [&](std::string_view operation, const std::string& name) {
    std::lock_guard lock(mutex);
    if ((operation == "create_folder" && name.size() == 2) || (operation == "put_file_no_replace" && chunk(name)))
      calls.push_back(std::string(operation));
  };
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  ASSERT_TRUE(upload(*work, 3, nullptr, 4));
  auto first_put = std::find(calls.begin(), calls.end(), "put_file_no_replace");
  ASSERT_NE(first_put, calls.end());
  EXPECT_NE(calls.begin(), first_put);
  EXPECT_EQ(std::find(first_put, calls.end(), "create_folder"), calls.end());
  work.value() = {};
  expect_slot_restores_to(project_tree());
}

TEST_F(CloudBackupUpload, ARunLooksEachFolderUpOnce) {
  std::map<std::string, int> lookups;
  std::set<std::string> made;
  std::mutex mutex;
  store_.before = [&](std::string_view operation, const std::string& name) {
    std::lock_guard lock(mutex);
    if (operation == "find_child") ++lookups[name];
    if (operation == "create_folder") made.insert(name);
  };
  // A folder that was there is looked up once. One made is checked right
  // after, in case another device made one too: by a look-up when it is the
  // only one made, else all at once by a listing of the chunks folder.
  // Before it, the one listing of the chunks folder said it was missing (and
  // nothing is looked for inside a folder just made, as "chunks" was).
  auto prefix_folders = [&] {
    std::set<std::string> names;
    for (const MemoryObject& folder : folder_entries(chunks_folder_path(key_file_.backup_id)))
      if (folder.is_folder) names.insert(folder.name);
    return names;
  };
  // Only the prefix folders that were not there are made, each once.
  auto expect_chunk_folder_lookups = [&](std::string_view run, int of_chunks, const std::set<std::string>& there_before) {
    std::set<std::string> made_prefixes;
    std::copy_if(made.begin(), made.end(), std::inserter(made_prefixes, made_prefixes.end()),
                 [](const std::string& name) { return name.size() == 2; });
    std::set<std::string> now = prefix_folders(), new_prefixes;
    std::set_difference(now.begin(), now.end(), there_before.begin(), there_before.end(),
                        std::inserter(new_prefixes, new_prefixes.end()));
    EXPECT_EQ(made_prefixes, new_prefixes) << run;
    int of_new_prefixes = made_prefixes.size() > 1 ? 0 : 1;
    int prefixes = 0;
    for (const auto& [name, count] : lookups) {
      if (name.size() != 2 || made.contains(name)) continue;
      ++prefixes;
      EXPECT_EQ(count, 1) << run << " " << name;
    }
    for (const std::string& name : made)
      if (name.size() == 2) EXPECT_EQ(lookups.contains(name) ? lookups.at(name) : 0, of_new_prefixes) << run << " " << name;
    EXPECT_GT(prefixes + made_prefixes.size(), 0u) << run;
    EXPECT_EQ(lookups["chunks"], of_chunks) << run;
    lookups.clear();
    made.clear();
  };
  ASSERT_TRUE(backup());
  expect_chunk_folder_lookups("first", 2, {});
  auto after_first = prefix_folders();
  write("notes.txt", "changed notes");
  write("more.bin", std::string(300000, 'm'));
  ASSERT_TRUE(backup());
  expect_chunk_folder_lookups("second", 1, after_first);
}

// Counts the listings of chunk prefix folders, and makes the settle wait
// last until the target check's reading beside it has ended.
struct SettleWatch {
  SettleWatch(MemoryCloudStore& memory, FaultingStore& store, FakeCloudClock& clock,
              std::function<void()>& after_read_ahead)
      : memory_(memory), store_(store), clock_(clock), after_read_ahead_(after_read_ahead) {
    store.before = [this](std::string_view operation, const std::string& name) {
      if (operation != "list_children" || !is_prefix_folder(name)) return;
      std::lock_guard lock(mutex_);
      ++prefix_listings_;
    };
    after_read_ahead = [this] {
      std::lock_guard lock(mutex_);
      read_ = true;
      wake_.notify_all();
    };
    clock.on_sleep = [this](std::chrono::nanoseconds duration) {
      if (duration != LockOptions{}.settle_delay) return;
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return read_; });
      at_settle_end_ = prefix_listings_;
      if (at_settle_end) at_settle_end();
    };
  }
  ~SettleWatch() {
    store_.before = nullptr;
    store_.fault = nullptr;
    clock_.on_sleep = nullptr;
    after_read_ahead_ = nullptr;
  }
  SettleWatch(const SettleWatch&) = delete;
  SettleWatch& operator=(const SettleWatch&) = delete;
  bool is_prefix_folder(const std::string& handle) const {
    auto folder = memory_.object(handle);
    return folder && folder->name.size() == 2;
  }
  int prefix_listings() {
    std::lock_guard lock(mutex_);
    return prefix_listings_;
  }
  std::optional<int> at_settle_end_value() {
    std::lock_guard lock(mutex_);
    return at_settle_end_;
  }

  // Runs as the settle wait ends, before the second check.
  std::function<void()> at_settle_end;

 private:
  MemoryCloudStore& memory_;
  FaultingStore& store_;
  FakeCloudClock& clock_;
  std::function<void()>& after_read_ahead_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool read_ = false;
  int prefix_listings_ = 0;
  std::optional<int> at_settle_end_;
};

TEST_F(CloudBackupUpload, TheTargetIsReadWhileTheLockSettles) {
  first_backup_then_change();
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  SettleWatch watch(memory_, store_, clock_, after_read_ahead);
  auto summary = upload(*work);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_GT(watch.at_settle_end_value().value_or(0), 0);
  // What the reading found stored is listed again once the lock is held.
  EXPECT_GT(watch.prefix_listings(), watch.at_settle_end_value().value_or(0));
  work.value() = {};
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

// Listings that show new objects late: another device's deletion, whose
// exclusive lock object the first check could not list yet, passes its own
// second check before this device's object shows and deletes every chunk
// while this device settles, after the target was read beside the wait.
TEST_F(CloudBackupUpload, ADeletionHiddenByLaggingListingsInsideTheSettleWaitLeavesACompleteBackup) {
  using namespace std::chrono_literals;
  const std::string other_lock = "exclusive-00112233445566778899aabbccddeeff-0123456789abcdef";
  ASSERT_TRUE(backup());
  for (std::chrono::milliseconds lag : {500ms, 1000ms, 1500ms, 2000ms}) {
    const std::string name = std::to_string(lag.count()) + " ms";
    write("notes.txt", "notes at a lag of " + name);
    auto work = prepare();
    ASSERT_TRUE(work) << name << " " << work.error();
    memory_.lag_listings(clock_, lag);
    SettleWatch watch(memory_, store_, clock_, after_read_ahead);
    auto count_prefix_listing = store_.before;
    // The other object is stored at 0, this device's first check lists at
    // lag/2 and stores its own at 2 s - lag/2: each listing misses the other's.
    bool first_check = true;
    std::optional<std::string> theirs;
    store_.before = [&](std::string_view operation, const std::string& handle_or_name) {
      count_prefix_listing(operation, handle_or_name);
      if (operation == "list_children" && first_check) {
        auto folder = memory_.object(handle_or_name);
        if (!folder || folder->name != "locks") return;
        first_check = false;
        auto stored = memory_.put_file(handle_or_name, other_lock, std::nullopt, Bytes{'0'});
        ASSERT_TRUE(stored) << name;
        theirs = stored->handle;
        clock_.advance(lag / 2);
      } else if (operation == "put_file" && handle_or_name.starts_with("shared-")) {
        clock_.advance(2s - lag);
      }
    };
    // Their second check, at 2 s, sees no other object: they delete and
    // release before this device's second check.
    watch.at_settle_end = [&] {
      clock_.advance(lag / 2);
      for (const auto& [id, copies] : stored_chunks())
        for (const MemoryObject& copy : copies) memory_.remove(copy.handle);
      ASSERT_TRUE(theirs) << name;
      memory_.remove(*theirs);
    };
    auto summary = upload(*work);
    memory_.lag_listings(clock_, 0s);
    clock_.advance(lag);
    ASSERT_TRUE(summary) << name << " " << summary.error();
    EXPECT_FALSE(first_check) << name;
    work.value() = {};
    expect_slot_restores_to(project_tree());
    expect_nothing_left();
  }
}

TEST_F(CloudBackupUpload, WhatTheSettleWaitReadCountsOnlyOnceTheLockIsHeld) {
  first_backup_then_change();
  const std::string listing_error = "networkError::the listing failed";
  struct Case {
    const char* name;
    bool conflict_at_recheck;
    bool listing_fails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"another device's exclusive lock at the recheck", true, false, cloud_busy_error.text()},
      {"a prefix listing fails", false, true, listing_error},
      {"both", true, true, cloud_busy_error.text()},
  };
  const std::string other_lock = "exclusive-00112233445566778899aabbccddeeff-0123456789abcdef";
  for (const Case& c : cases) {
    Bytes old_current = *slot_bytes("current");
    auto chunks_before = stored_chunks();
    auto work = prepare();
    ASSERT_TRUE(work) << c.name << " " << work.error();
    SettleWatch watch(memory_, store_, clock_, after_read_ahead);
    std::atomic<int> writes{0};
    auto count_prefix_listing = store_.before;
    store_.before = [&](std::string_view operation, const std::string& name) {
      count_prefix_listing(operation, name);
      if ((operation.starts_with("put_file") || operation == "create_folder") && !name.starts_with("shared-"))
        ++writes;
    };
    if (c.listing_fails)
      store_.fault = [&](std::string_view operation, const std::string& name) -> std::optional<Fault> {
        if (operation == "list_children" && watch.is_prefix_folder(name)) return Fault{listing_error, std::nullopt};
        return std::nullopt;
      };
    if (c.conflict_at_recheck)
      watch.at_settle_end = [&] {
        CloudLayout layout = inspect_layout();
        Bytes zero{'0'};
        ASSERT_TRUE(put_file_at_path(layout, locks_folder_path(key_file_.backup_id), other_lock, zero));
      };
    auto summary = upload(*work);
    ASSERT_FALSE(summary) << c.name;
    EXPECT_EQ(summary.error(), c.expected) << c.name;
    EXPECT_GT(watch.at_settle_end_value().value_or(0), 0) << c.name;
    EXPECT_EQ(watch.at_settle_end_value(), watch.prefix_listings()) << c.name;
    EXPECT_EQ(writes.load(), 0) << c.name;
    EXPECT_EQ(*slot_bytes("current"), old_current) << c.name;
    EXPECT_TRUE(generation_names().empty()) << c.name;
    EXPECT_EQ(stored_chunks().size(), chunks_before.size()) << c.name;
    // The own lock object is gone; another device's stays for it to remove.
    auto locks = listed(locks_folder_path(key_file_.backup_id));
    ASSERT_EQ(locks.size(), c.conflict_at_recheck ? 1u : 0u) << c.name;
    if (c.conflict_at_recheck) {
      EXPECT_EQ(locks[0].name, other_lock) << c.name;
      ASSERT_TRUE(memory_.delete_entry(locks[0].handle));
    }
    work.value() = {};
    expect_nothing_left();
  }
}

void CloudBackupUpload::check_deleted_chunk_is_rebuilt() {
  ASSERT_TRUE(backup());
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  // The unchanged large file reuses the target's chunks; one disappears.
  CloudLayout layout = inspect_layout();
  bool removed = false;
  for (const CloudEntry& prefix : listed(chunks_folder_path(key_file_.backup_id)))
    for (const CloudEntry& entry : listed(cloud_path_push(chunks_folder_path(key_file_.backup_id), prefix.name)))
      if (!removed && entry.size > 1024 * 1024) removed = bool(inspect_->delete_entry(entry.handle));
  ASSERT_TRUE(removed);
  auto summary = upload(*work);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(replans_, 1);
  work.value() = {};
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, AChunkDeletedBetweenPreparationAndLockIsRebuiltAndSent) { check_deleted_chunk_is_rebuilt(); }

TEST_F(CloudBackupUpload, AChunkStillMissingAfterTheReplanFailsBeforeAnythingIsWritten) {
  auto before = project_tree();
  ASSERT_TRUE(backup());
  Bytes old_current = *slot_bytes("current");
  auto work = prepare();
  ASSERT_TRUE(work);
  for (const auto& [id, copies] : stored_chunks())
    if (copies.front().bytes.size() > 1024 * 1024) memory_.remove(copies.front().handle);
  // A re-plan that does not help.
  std::optional<CloudBackupSummary> summary;
  auto ran = acquire_cloud_lock_and_run_2(
      store_, key_file_.backup_id, device_,
      [&](const CloudLayout& layout, const CloudLockHold& hold) -> ErrorOr<void> {
        cloud_backup::UploadRequest request{layout, hold, device_, *work, key_, 3, 2, 0,
                                            [](const encrypted_backup::ChunkIdSet&) -> ErrorOr<void> { return {}; }};
        summary = TRY(cloud_backup::upload_cloud_backup_locked_scheduled(request));
        return {};
      },
      clock_);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().text().starts_with("missingBackupChunk::")) << ran.error();
  EXPECT_EQ(*slot_bytes("current"), old_current);
  EXPECT_TRUE(generation_names().empty());
}

TEST_F(CloudBackupUpload, ALostLockStopsTheRunBeforeItWrites) {
  auto before = first_backup_then_change();
  Bytes old_current = *slot_bytes("current");
  // Once the lock is held, another device clears it and time runs on.
  std::atomic<bool> armed{true};
  memory_.after_list = [&](int) {
    if (!armed) return;
    auto locks = folder_entries(locks_folder_path(key_file_.backup_id));
    if (locks.empty()) return;
    armed = false;
    for (const MemoryObject& lock : locks) memory_.remove(lock.handle);
    clock_.advance(std::chrono::seconds(800));
  };
  auto summary = backup();
  memory_.after_list = nullptr;
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), cloud_backup::cloud_lock_lost_error);
  EXPECT_EQ(*slot_bytes("current"), old_current);
  EXPECT_TRUE(generation_names().empty());
  expect_slot_restores_to(before);
  expect_nothing_left();

  // Lost while the chunks go up: the new manifest is not written.
  armed = true;
  store_.before = [&](std::string_view operation, const std::string& name) {
    if (operation != "put_file_no_replace" || !chunk(name) || !armed.exchange(false)) return;
    for (const CloudEntry& lock : listed(locks_folder_path(key_file_.backup_id))) memory_.remove(lock.handle);
    clock_.advance(std::chrono::seconds(800));
  };
  summary = backup();
  store_.before = nullptr;
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), cloud_backup::cloud_lock_lost_error);
  EXPECT_EQ(*slot_bytes("current"), old_current);
  expect_slot_restores_to(before);
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, ALostLockStopsTheUploadPoolAtOnce) {
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  // The machine sleeps past the lock's stale age while the first chunk goes
  // up: nothing after it is sent.
  std::atomic<int> chunk_puts{0};
  store_.before = [&](std::string_view operation, const std::string& name) {
    if (operation != "put_file_no_replace" || !chunk(name)) return;
    if (chunk_puts.fetch_add(1) == 0) clock_.suspend(std::chrono::minutes(20));
  };
  auto summary = upload(*work, 3, nullptr, 1);
  store_.before = nullptr;
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), cloud_backup::cloud_lock_lost_error);
  EXPECT_EQ(chunk_puts.load(), 1);
  EXPECT_FALSE(slot_bytes("current"));
  work.value() = {};
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, ACancelAtEachCheckPointLeavesThePreviousBackup) {
  auto before = first_backup_then_change();
  Bytes old_current = *slot_bytes("current");

  // Before the generation copy: nothing written.
  std::atomic<bool> armed{true};
  memory_.after_list = [&](int) {
    if (armed && !folder_entries(locks_folder_path(key_file_.backup_id)).empty()) {
      armed = false;
      cloud_backup_cancel_requested().store(true);
    }
  };
  auto cancelled = backup();
  memory_.after_list = nullptr;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), cloud_backup::backup_cancelled_error);
  EXPECT_TRUE(generation_names().empty());
  EXPECT_EQ(*slot_bytes("current"), old_current);

  // While the chunks go up: the ones in flight finish, "current" stays.
  store_.before = [&](std::string_view operation, const std::string& name) {
    if (operation == "put_file_no_replace" && chunk(name)) cloud_backup_cancel_requested().store(true);
  };
  cancelled = backup();
  store_.before = nullptr;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), cloud_backup::backup_cancelled_error);
  EXPECT_EQ(*slot_bytes("current"), old_current);
  expect_slot_restores_to(before);
  expect_nothing_left();
}

TEST_F(CloudBackupUpload, TwoDevicesShareTheLockAndAnExclusiveHolderKeepsThemOut) {
  DeviceIdentity other{"00112233445566778899aabbccddeeff", "Other Mac", true, ""};
  auto mine = prepare();
  ASSERT_TRUE(mine);
  std::swap(device_, other);
  auto theirs = prepare();
  ASSERT_TRUE(theirs);
  std::swap(device_, other);

  std::optional<ErrorOr<CloudBackupSummary>> first;
  std::optional<ErrorOr<CloudBackupSummary>> second;
  std::thread a([&] { first = upload(*mine); });
  std::thread b([&] {
    std::optional<CloudBackupSummary> summary;
    second = [&]() -> ErrorOr<CloudBackupSummary> {
      auto ran = acquire_cloud_lock_and_run_2(
          store_, key_file_.backup_id, other,
          [&](const CloudLayout& layout, const CloudLockHold& hold) -> ErrorOr<void> {
            cloud_backup::UploadRequest request{layout, hold, other, *theirs, key_, 3, 2, 0, {}};
            summary = TRY(cloud_backup::upload_cloud_backup_locked_scheduled(request));
            return {};
          },
          clock_);
      if (!ran) return fail(ran.error());
      return *summary;
    }();
  });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  expect_slot_restores_to(project_tree());

  // A live exclusive lock of another device: the backup is busy.
  CloudLayout layout = new_cloud_layout(memory_, key_file_.backup_id, clock_);
  Bytes zero{'0'};
  ASSERT_TRUE(put_file_at_path(layout, locks_folder_path(key_file_.backup_id),
                               "exclusive-00112233445566778899aabbccddeeff-0123456789abcdef", zero));
  auto busy = backup();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), cloud_busy_error);
}

TEST_F(CloudBackupUpload, ThePublishedFormListsTheItemsAndReportsTheUpload) {
  CloudBackupHub hub;
  std::vector<std::vector<CloudTransferItem>> lists;
  ProgressSink sink(hub, *app_, "memory", "Memory");
  cloud_backup::UploadPublisher publisher{ProgressReporter{sink},
                                          [&](std::vector<CloudTransferItem> items) { lists.push_back(items); }};
  auto work = prepare();
  ASSERT_TRUE(work);
  auto summary = upload(*work, 3, &publisher);
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].back(), (CloudTransferItem{"current", "pending", lists[0].back().size}));
  EXPECT_EQ(lists[0].size(), summary->transferred_files);
  auto records = stored_progress(hub);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const CloudBackupProgress& last = records->front();
  EXPECT_EQ(last.phase, "uploading");
  EXPECT_EQ(last.completed_files, last.total_files);
  EXPECT_EQ(last.total_files, lists[0].size());
  EXPECT_EQ(last.uploaded_bytes, last.total_bytes);
}

// The same scenarios through the reference backup target, a real plugin.
class CloudBackupPluginUpload : public CloudBackupUpload {
 protected:
  void SetUp() override {
#ifndef CORVANE_FOLDER_TARGET_DIR
    GTEST_SKIP() << "the reference backup target is not part of this build";
#else
    CloudBackupUpload::SetUp();
    if (IsSkipped()) return;
    std::filesystem::path built = std::filesystem::path(CORVANE_FOLDER_TARGET_DIR) / "folder-target";
    make_signed_plugin(host_.plugins_folder / "folder-target", read_text(built / "plugin.toml"),
                       read_bytes(built / "main.wasm"), dir_ / "folder-target.zip");
    auto info = plugin::find_plugin_by_name(host_.plugins_folder, "folder-target");
    ASSERT_TRUE(info);
    plugin_store_.emplace(host_, "folder-target", info->permissions);
    faulting_.emplace(*plugin_store_);
    target_ = &*faulting_;
    inspect_ = &*plugin_store_;
    faults_ = &*faulting_;
#endif
  }

  plugin::PluginHost host_{dir_ / "plugins"};
  std::optional<PluginCloudStore> plugin_store_;
  std::optional<FaultingStore> faulting_;
};

TEST_F(CloudBackupPluginUpload, ABackupRestoresAndASecondOneKeepsAGeneration) {
  auto before = first_backup_then_change();
  expect_slot_restores_to(before);
  ASSERT_TRUE(backup());
  EXPECT_EQ(generation_names().size(), 1u);
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

TEST_F(CloudBackupPluginUpload, FailuresAtEachStageLeaveThePreviousBackupRestorable) { check_failures_at_each_stage(); }

TEST_F(CloudBackupPluginUpload, AChunkDeletedBetweenPreparationAndLockIsRebuiltAndSent) {
  check_deleted_chunk_is_rebuilt();
}

TEST(CloudBackupGenerationNames, OnlyGenerationNumbersCount) {
  EXPECT_EQ(cloud_backup::parse_generation_name("g-4"), 4u);
  EXPECT_EQ(cloud_backup::parse_generation_name("g-+17"), 17u);
  for (std::string_view name : {"g-", "g-x", "g-1.bak", "g--1", "g-18446744073709551616", "current"})
    EXPECT_FALSE(cloud_backup::parse_generation_name(name)) << name;
}

TEST(CloudBackupChunkPresence, SizesDecideWhereTheyAreKnown) {
  CloudEntry entry{.handle = "h", .name = std::string(64, 'a'), .size = 100};
  EXPECT_TRUE(cloud_backup::chunk_entry_present(entry, std::nullopt));
  EXPECT_TRUE(cloud_backup::chunk_entry_present(entry, 100));
  EXPECT_FALSE(cloud_backup::chunk_entry_present(entry, 101));
  entry.size = 27;
  EXPECT_FALSE(cloud_backup::chunk_entry_present(entry, std::nullopt));
  entry.size = 4'194'333;
  EXPECT_FALSE(cloud_backup::chunk_entry_present(entry, std::nullopt));
  entry.size = std::nullopt;
  EXPECT_TRUE(cloud_backup::chunk_entry_present(entry, 100));
  entry.is_folder = true;
  EXPECT_FALSE(cloud_backup::chunk_entry_present(entry, std::nullopt));
}

TEST(CloudBackupPruning, KeepsTheNewestAndLeavesOtherNamesAlone) {
  MemoryCloudStore store;
  FakeCloudClock clock;
  CloudLayout layout = new_cloud_layout(store, "0123456789abcdef0123456789abcdef", clock);
  CloudPath slot{"keys", "k-0123456789abcdef0123456789abcdef", "devices", "d-x", "p-y"};
  Bytes bytes{'m'};
  for (std::string name : {"g-1", "g-2", "g-3", "g-x", "g-1.bak"}) ASSERT_TRUE(put_file_at_path(layout, slot, name, bytes));
  EXPECT_EQ(cloud_backup::list_backup_generations(layout, slot, 4, 3), 3u);
  std::vector<std::string> names;
  auto listed = list_folder_at_path(layout, slot).value();
  for (const CloudEntry& entry : listed) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"g-1.bak", "g-2", "g-3", "g-x"}));
}

}  // namespace
}  // namespace corvane::testkit
