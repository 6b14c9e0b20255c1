// Reading work under the shared lock on a target too full to store the
// lock's own object.

#include "cloud_memory_store.hpp"
#include "cloud_store/reading_lock.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

using namespace corvane;
using testkit::FakeCloudClock;
using testkit::MemoryCloudStore;

namespace {

constexpr std::string_view key = "0123456789abcdef0123456789abcdef";
const std::string device(32, 'a');

TEST(ReadingLock, AFullTargetReadsWithoutALockObjectButNoOtherFailureDoes) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
    bool live_deletion;
    std::optional<std::string> error;  // none: the body ran
  };
  const std::vector<Case> cases = {
      {"room for the lock", std::nullopt, false, std::nullopt},
      {"full", cloud_storage_full_error.text(), false, std::nullopt},
      // A full target gives no store time to judge the deletion's object by: the reading goes on, and a
      // deletion racing it can only make it fail.
      {"full while a deletion runs", cloud_storage_full_error.text(), true, std::nullopt},
      {"another upload failure", "failed to store the file", false, "failed to store the file"},
  };
  for (const Case& c : cases) {
    MemoryCloudStore store;
    FakeCloudClock clock{store.time()};
    CloudLayout layout = new_cloud_layout(store, key, clock);
    std::string locks = resolve_cloud_folder(layout, locks_folder_path(key), true).value().value();
    if (c.live_deletion) store.add(locks, "exclusive-" + std::string(32, 'b') + "-0011223344556677", false, {},
                                   store.time(), store.time());
    store.refuse_writes(c.refusal);
    int bodies = 0;
    auto result = run_reading_under_shared_lock<int>(layout, device, LockOptions{},
                                                     [&](const CloudLockHold&) -> ErrorOr<int> { return ++bodies; });
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      EXPECT_EQ(bodies, 0) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << " " << result.error();
      EXPECT_EQ(bodies, 1) << c.name;
    }
    store.refuse_writes(std::nullopt);
    EXPECT_EQ(store.children_of(locks).size(), c.live_deletion ? 1u : 0u) << c.name;
  }
}

// A body's own failure is its answer, never a reason to run it again.
TEST(ReadingLock, ABodyThatFailsAsFullRunsOnce) {
  MemoryCloudStore store;
  FakeCloudClock clock{store.time()};
  CloudLayout layout = new_cloud_layout(store, key, clock);
  int bodies = 0;
  auto result = run_reading_under_shared_lock<void>(layout, device, LockOptions{}, [&](const CloudLockHold&) {
    ++bodies;
    return ErrorOr<void>(fail(cloud_storage_full_error));
  });
  EXPECT_EQ(testkit::error_of(result), cloud_storage_full_error);
  EXPECT_EQ(bodies, 1);
}

}  // namespace
