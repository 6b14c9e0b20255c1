// A run's cloud lock taken while its snapshot is sealed: the lock is held
// before the build ends, the lock's records wait for the build and vanish
// when it fails, and the outcome is the one of the steps run one after the
// other.

#include "cloud_backup/sealing_under_lock.hpp"

#include "cloud_memory_store.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testkit {
namespace {

using namespace cloud_backup;

enum class Prep { FailsBeforeSealing, FailsWhileSealing, Succeeds, SucceedsWithoutHook };

struct Case {
  const char* name;
  Prep prep;
  bool lock_refused;
  const char* result;                 // "" for success
  std::vector<std::string> records;   // as published, in order
  bool uploaded;
  bool locked_while_sealing;
  bool counted;                       // on_lock_start ran
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SealingUnderLockTest : public ::testing::TestWithParam<Case> {};

TEST_P(SealingUnderLockTest, KeepsTheRoadAndTheOutcomeOfASequentialRun) {
  const Case& c = GetParam();
  MemoryCloudStore store;
  FakeCloudClock clock;
  std::mutex mutex;
  std::vector<std::string> published;  // every record, and "sealed" where the build ended
  auto note = [&](std::string text) {
    std::lock_guard guard(mutex);
    published.push_back(std::move(text));
  };
  std::promise<void> lock_held;
  bool uploaded = false;
  bool locked_while_sealing = false;
  int counted = 0;

  SealingUnderLock run{
      [&](const std::function<void()>& on_sealing) -> ErrorOr<CloudBackupWork> {
        if (c.prep == Prep::FailsBeforeSealing) return fail(codes::no_project, "no project registered");
        if (c.prep != Prep::SucceedsWithoutHook) {
          on_sealing();
          on_sealing();  // a second call starts nothing more
          // Only a lock taken beside the build is held before it ends; a
          // refused lock is never held.
          if (!c.lock_refused)
            locked_while_sealing =
                lock_held.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
        note("sealed");
        if (c.prep == Prep::FailsWhileSealing) return fail(codes::unsupported_backup_entry, "special files are not supported");
        return CloudBackupWork{};
      },
      [&](const LockProgressSink& report, const LockedBackupBody& body, const LockedBackupLookahead&) -> ErrorOr<void> {
        report(LockProgress{.phase = "checking_remote"});
        auto result = [&]() -> ErrorOr<void> {
          if (c.lock_refused) return fail(codes::cloud_busy, "another backup, restore or delete is using this cloud storage");
          lock_held.set_value();
          CloudLayout layout = new_cloud_layout(store, "key", clock);
          CloudLockHold hold(clock, LockOptions{}, clock.since_boot());
          return body(layout, hold);
        }();
        if (result) report(LockProgress{.phase = "completed", .finished = true});
        else report(LockProgress{.phase = "failed", .error = testkit::error_of(result).text(), .finished = true});
        return result;
      },
      [&](const LockProgress& progress) { note(progress.phase); },
      [&](const CloudLayout&, const CloudLockHold&, CloudBackupWork&) -> ErrorOr<void> {
        uploaded = true;
        return {};
      },
      [&] { ++counted; }};

  SealedRun outcome = run_sealing_under_lock(run);
  if (*c.result) {
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), c.result);
  } else {
    EXPECT_TRUE(outcome.result) << outcome.result.error();
  }
  EXPECT_EQ(outcome.work.has_value(), c.prep == Prep::Succeeds || c.prep == Prep::SucceedsWithoutHook);
  EXPECT_EQ(published, c.records);
  EXPECT_EQ(uploaded, c.uploaded);
  EXPECT_EQ(locked_while_sealing, c.locked_while_sealing);
  EXPECT_EQ(counted, c.counted ? 1 : 0);
}

const char* const busy = "cloudBusy::another backup, restore or delete is using this cloud storage";

INSTANTIATE_TEST_SUITE_P(
    Runs, SealingUnderLockTest,
    ::testing::Values(
        Case{"Succeeds", Prep::Succeeds, false, "", {"sealed", "checking_remote", "completed"}, true, true, true},
        Case{"FailsBeforeSealing", Prep::FailsBeforeSealing, false, "noProject::no project registered", {}, false,
             false, false},
        Case{"FailsWhileSealing", Prep::FailsWhileSealing, false,
             "unsupportedBackupEntry::special files are not supported", {"sealed"}, false, true, true},
        Case{"RefusedLock", Prep::Succeeds, true, busy, {"sealed", "checking_remote", "failed"}, false, false, true},
        Case{"RefusedLockAndFailedBuild", Prep::FailsWhileSealing, true,
             "unsupportedBackupEntry::special files are not supported", {"sealed"}, false, false, true},
        Case{"NoHookLocksAfterTheBuild", Prep::SucceedsWithoutHook, false, "",
             {"sealed", "checking_remote", "completed"}, true, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A throw while the lock is taken beside the build is the run's failure, not
// the end of the process, and the lock is not tried again after the build.
TEST(SealingUnderLockThrow, AThrowBesideTheBuildIsTheRunsFailure) {
  int locks = 0;
  bool uploaded = false;
  SealingUnderLock run{
      [&](const std::function<void()>& on_sealing) -> ErrorOr<CloudBackupWork> {
        on_sealing();
        return CloudBackupWork{};
      },
      [&](const LockProgressSink&, const LockedBackupBody&, const LockedBackupLookahead&) -> ErrorOr<void> {
        ++locks;
        throw std::bad_alloc();
      },
      {},
      [&](const CloudLayout&, const CloudLockHold&, CloudBackupWork&) -> ErrorOr<void> {
        uploaded = true;
        return {};
      }};
  SealedRun outcome = run_sealing_under_lock(run);
  EXPECT_EQ(testkit::error_of(outcome.result), "taking the cloud lock beside the build failed: std::bad_alloc");
  EXPECT_EQ(locks, 1);
  EXPECT_FALSE(uploaded);
}

// A throw while sealing, with the lock taken beside the build, is the run's
// failure: the body under the lock stops waiting for the work, so the lock
// is released rather than kept fresh for as long as the process lives.
TEST(SealingUnderLockThrow, AThrowWhileSealingEndsTheBodyUnderTheLock) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a library exception", [] { throw std::runtime_error("disk gone"); },
       "preparing the cloud backup failed: disk gone"},
      {"something else", [] { throw 42; }, "preparing the cloud backup failed"},
  };
  for (const Case& c : cases) {
    MemoryCloudStore store;
    FakeCloudClock clock;
    std::optional<ErrorOr<void>> under_lock;
    bool uploaded = false;
    SealingUnderLock run{
        [&](const std::function<void()>& on_sealing) -> ErrorOr<CloudBackupWork> {
          on_sealing();
          c.raise();
          return CloudBackupWork{};
        },
        [&](const LockProgressSink&, const LockedBackupBody& body, const LockedBackupLookahead&) -> ErrorOr<void> {
          CloudLayout layout = new_cloud_layout(store, "key", clock);
          CloudLockHold hold(clock, LockOptions{}, clock.since_boot());
          under_lock = body(layout, hold);
          return *under_lock;
        },
        {},
        [&](const CloudLayout&, const CloudLockHold&, CloudBackupWork&) -> ErrorOr<void> {
          uploaded = true;
          return {};
        }};
    SealedRun outcome = run_sealing_under_lock(run);
    EXPECT_EQ(testkit::error_of(outcome.result), c.expected) << c.name;
    EXPECT_FALSE(outcome.work) << c.name;
    ASSERT_TRUE(under_lock) << c.name;
    EXPECT_FALSE(*under_lock) << c.name;
    EXPECT_FALSE(uploaded) << c.name;
  }
}

// The lock's settle wait played by the lock procedure: the look beside it
// reads the snapshot only when the build ended in time, and never before.
TEST(SealingUnderLockLookahead, ReadsBesideTheSettleWaitOnlyASnapshotBuiltByThen) {
  for (bool built_in_time : {true, false}) {
    SCOPED_TRACE(built_in_time ? "built within the settle wait" : "built after it");
    MemoryCloudStore store;
    FakeCloudClock clock;
    std::promise<void> settled;
    std::promise<void> sealed;
    std::shared_future<void> settle_over = settled.get_future().share();
    std::vector<std::string> steps;
    std::mutex mutex;
    auto note = [&](std::string step) {
      std::lock_guard guard(mutex);
      steps.push_back(std::move(step));
    };
    SealingUnderLock run{
        [&](const std::function<void()>& on_sealing) -> ErrorOr<CloudBackupWork> {
          on_sealing();
          if (!built_in_time) settle_over.wait();
          note("sealed");
          CloudBackupWork work;
          work.project_folder_name = "Illustrations";
          sealed.set_value();
          return work;
        },
        [&](const LockProgressSink&, const LockedBackupBody& body, const LockedBackupLookahead& ahead) -> ErrorOr<void> {
          CloudLayout layout = new_cloud_layout(store, "key", clock);
          if (built_in_time) sealed.get_future().wait();
          ahead(layout);
          settled.set_value();
          CloudLockHold hold(clock, LockOptions{}, clock.since_boot());
          return body(layout, hold);
        },
        {},
        [&](const CloudLayout&, const CloudLockHold&, CloudBackupWork&) -> ErrorOr<void> {
          note("uploaded");
          return {};
        },
        {},
        nullptr,
        [&](const CloudLayout&, const CloudBackupWork& work) { note("read " + work.project_folder_name); }};

    SealedRun outcome = run_sealing_under_lock(run);
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    std::vector<std::string> expected =
        built_in_time ? std::vector<std::string>{"sealed", "read Illustrations", "uploaded"}
                      : std::vector<std::string>{"sealed", "uploaded"};
    EXPECT_EQ(steps, expected);
  }
}

}  // namespace
}  // namespace corvane::testkit
