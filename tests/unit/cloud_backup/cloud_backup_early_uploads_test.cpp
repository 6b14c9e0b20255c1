// Chunks sent while the snapshot is still being sealed: the upload that
// follows counts them as sent by the run (not as skipped, and not sent
// twice), a chunk the target already holds is not sent early, and an early
// failure or a cancel leaves the pool to report the outcome, with the slot's
// "current" untouched.

#include "cloud_backup/early_uploads.hpp"
#include "cloud_backup_upload_fixture.hpp"
#include "error_text.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::testkit {
namespace {

using namespace cloud_backup;
using Fault = FaultingStore::Fault;

struct ChunkFile {
  std::string id;
  std::filesystem::path path;
};

std::vector<ChunkFile> chunk_files(const CloudBackupWork& work) {
  std::vector<ChunkFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(work.snapshot_folder() / "chunks"))
    files.push_back({entry.path().stem().string(), entry.path()});
  std::sort(files.begin(), files.end(), [](const ChunkFile& a, const ChunkFile& b) { return a.id < b.id; });
  return files;
}

class CloudBackupEarlyUploads : public CloudBackupUploadTest {
 protected:
  void SetUp() override {
    CloudBackupUploadTest::SetUp();
    if (IsSkipped()) return;
    make_project();
    store_.before = [this](std::string_view operation, const std::string& name) {
      if (operation != "put_file_no_replace" || !is_chunk_name(name)) return;
      std::lock_guard guard(mutex_);
      ++chunk_puts_[name];
      puts_changed_.notify_all();
    };
  }

  std::size_t puts_of(const std::string& id) {
    std::lock_guard guard(mutex_);
    return chunk_puts_[id];
  }
  std::size_t total_puts() {
    std::lock_guard guard(mutex_);
    std::size_t total = 0;
    for (const auto& [name, count] : chunk_puts_) total += count;
    return total;
  }

  // Under the lock: the given chunk files are handed to the early sending,
  // which runs until `sent_enough` holds (the build ending then), and the
  // upload follows with what it sent.
  ErrorOr<CloudBackupSummary> upload_after_early(CloudBackupWork& work, const std::vector<ChunkFile>& early_files,
                                                 const std::function<bool()>& sent_enough, std::uint64_t concurrency,
                                                 std::vector<CloudTransferItem>* items = nullptr,
                                                 const std::function<void()>& under_lock = {}) {
    CloudBackupHub hub;
    ProgressSink sink(hub, *app_, "memory", "Memory");
    UploadPublisher publisher{ProgressReporter{sink}, [&](std::vector<CloudTransferItem> listed) {
                                if (items) *items = std::move(listed);
                              }};
    std::optional<CloudBackupSummary> summary;
    CloudBackupBusyScope busy;
    auto ran = acquire_cloud_lock_and_run_2(
        *target_, key_file_.backup_id, device_,
        [&](const CloudLayout& layout, const CloudLockHold& hold) -> ErrorOr<void> {
          if (under_lock) under_lock();
          EarlyUploads early(concurrency, 0, {});
          for (const ChunkFile& file : early_files) early.add(file.id, file.path);
          early.start(layout, hold);
          {
            std::unique_lock lock(mutex_);
            // Only a bound against hanging: the puts come long before.
            puts_changed_.wait_for(lock, std::chrono::seconds(60), sent_enough);
          }
          early.stop();
          sent_early_ = early.sent();
          UploadRequest request{layout, hold, device_, work, key_, 3, concurrency, 0, {}, {}, nullptr, &early.sent()};
          summary = TRY(upload_cloud_backup_locked(request, publisher));
          return {};
        },
        clock_, work.folders);
    if (!ran) return fail(ran.error());
    return *summary;
  }

  // Under `mutex_`.
  bool put_once(const std::vector<ChunkFile>& files) {
    return std::all_of(files.begin(), files.end(), [&](const ChunkFile& file) { return chunk_puts_[file.id] > 0; });
  }

  std::mutex mutex_;
  std::condition_variable puts_changed_;
  std::map<std::string, std::size_t> chunk_puts_;
  EarlySent sent_early_;
};

class CloudBackupEarlyConcurrency : public CloudBackupEarlyUploads,
                                    public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(CloudBackupEarlyConcurrency, ChunksSentEarlyCountAsSentByTheRunAndGoUpOnce) {
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  auto files = chunk_files(*work);
  ASSERT_GE(files.size(), 3u);
  // Some chunks went early, the build ended, the pool sends the rest.
  std::vector<ChunkFile> early(files.begin(), files.begin() + 2);
  std::vector<CloudTransferItem> items;
  auto summary = upload_after_early(*work, early, [&] { return put_once(early); }, GetParam(), &items);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (CloudBackupSummary{files.size() + 1, 0}));
  EXPECT_EQ(sent_early_.size(), early.size());
  for (const ChunkFile& file : files) EXPECT_EQ(puts_of(file.id), 1u) << file.id;
  ASSERT_EQ(items.size(), files.size() + 1);
  for (const CloudTransferItem& item : items)
    EXPECT_EQ(item.status, sent_early_.contains(item.name) ? "uploaded" : "pending") << item.name;
  work.value() = {};
  expect_slot_restores_to(project_tree());
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Workers, CloudBackupEarlyConcurrency, ::testing::Values(1u, 3u));

TEST_F(CloudBackupEarlyUploads, AChunkTheTargetHoldsIsNotSentEarlyAndStaysSkipped) {
  auto first = backup();
  ASSERT_TRUE(first) << first.error();
  std::set<std::string> stored;
  for (const auto& [id, copies] : stored_chunks()) stored.insert(id);
  write("late.bin", std::string(200000, 'z'));
  // Another slot has no previous backup: its build holds every chunk, all
  // but the new file's already on the target.
  auto work = prepare(1);
  ASSERT_TRUE(work) << work.error();
  std::vector<ChunkFile> queue, fresh;
  for (const ChunkFile& file : chunk_files(*work)) (stored.contains(file.id) ? queue : fresh).push_back(file);
  ASSERT_FALSE(queue.empty());
  ASSERT_FALSE(fresh.empty());
  {
    std::lock_guard guard(mutex_);
    chunk_puts_.clear();
  }
  // One worker takes them in order: once the fresh ones went up, every
  // stored one before them was looked at.
  queue.insert(queue.end(), fresh.begin(), fresh.end());
  auto summary = upload_after_early(*work, queue, [&] { return put_once(fresh); }, 1);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(total_puts(), fresh.size());
  EXPECT_EQ(sent_early_.size(), fresh.size());
  EXPECT_EQ(*summary, (CloudBackupSummary{fresh.size() + 1, queue.size() - fresh.size()}));
}

class CloudBackupEarlyStop : public CloudBackupEarlyUploads, public ::testing::WithParamInterface<bool> {};

TEST_P(CloudBackupEarlyStop, AFailedEarlySendOrACancelLeavesThePoolToReportAndCurrentUnset) {
  const bool cancel = GetParam();
  auto work = prepare();
  ASSERT_TRUE(work) << work.error();
  auto files = chunk_files(*work);
  const std::string failing = files.front().id;
  if (!cancel) {
    store_.fault = [&](std::string_view operation, const std::string& name) -> std::optional<Fault> {
      if (operation == "put_file_no_replace" && name == failing) return Fault{"notAuthorized::gone", {}};
      return std::nullopt;
    };
  }
  // The failing chunk is tried once early (the error is not retried), then
  // once by the pool; a cancelled run sends nothing.
  auto summary = upload_after_early(
      *work, files, [&] { return cancel || chunk_puts_[failing] > 0; }, 2, nullptr, [&] {
        // Set under the lock: the run clears a cancel left from before it.
        if (cancel) cloud_backup_cancel_requested().store(true);
      });
  cloud_backup_cancel_requested().store(false);
  store_.fault = {};
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().text().starts_with(cancel ? "backupCancelled::" : "cloudTransferFailed::1 of "))
      << summary.error();
  EXPECT_FALSE(sent_early_.contains(failing));
  if (cancel) EXPECT_EQ(total_puts(), 0u);
  else EXPECT_EQ(puts_of(failing), 2u);
  EXPECT_FALSE(slot_bytes("current"));

  // The next run uses what went up and sends only the rest.
  auto retried = upload_after_early(*work, {}, [] { return true; }, 2);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, cancel ? (CloudBackupSummary{files.size() + 1, 0}) : (CloudBackupSummary{2, files.size() - 1}));
  work.value() = {};
  expect_slot_restores_to(project_tree());
}

INSTANTIATE_TEST_SUITE_P(FailureOrCancel, CloudBackupEarlyStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Cancel" : "Failure");
                         });

}  // namespace
}  // namespace corvane::testkit
