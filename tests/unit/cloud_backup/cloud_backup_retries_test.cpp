/*
 * Checks the retry rules for cloud transfers and the behaviour of the scoped worker pool. The
 * retry tests pass in a sleeper that records its delays, so waits of whole seconds are compared as
 * data and cost no time. One test follows the same rules through send_chunk_job, with an in-memory
 * store behind a wrapper that damages the chunk file. The pool tests give run_on_scoped_workers a
 * shared context object; the workers update its counters while they run, and the test reads them
 * once the call has returned.
 */
#include "cloud_backup/retries.hpp"
#include "cloud_backup/upload_pool.hpp"
#include "cloud_memory_store.hpp"
#include "temp_dir.hpp"
#include "shell/close_exit.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <fstream>
#include <numeric>
#include <set>

namespace corvane::cloud_backup {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(CloudRetries, DefaultOptions) {
  TransferOptions options = default_transfer_options();
  EXPECT_EQ(options.backoff, (std::vector<milliseconds>{seconds(1), seconds(3)}));
  // Addresses are compared, not values: the options have to refer to the shared cancel flag
  // itself. A copy would hold an equal value here yet miss a cancel request made later.
  EXPECT_EQ(&options.cancel_flag, &cloud_backup_cancel_requested());
  EXPECT_EQ(options.max_failures, 5u);
}

TEST(CloudRetries, OnlyKnownFinalFailuresAreNotRetried) {
  // The bool says whether the error is retried. What decides is the code before "::", matched from
  // the first character, so "xnotAuthorized" does not count as "notAuthorized". A code outside the
  // final ones, a message with no code and an empty text are all retried.
  const std::vector<std::pair<std::string, bool>> cases{
      {"notAuthorized::not connected to the cloud target", false},
      {"notConfigured::set the client id", false},
      {"pluginNotFound::backup target plugin not found", false},
      {"zarnNotFound::engine missing", false},
      {"projectFolderMissing::/home/me/Work", false},
      {"cloudStorageFull::the cloud storage is full", false},
      {"cloudServerError::503", true},
      {"http request failed: timeout", true},
      {"notFound::gone", true},
      {"", true},
      {"xnotAuthorized::prefix only at the start counts", true},
  };
  for (const auto& [text, retried] : cases) EXPECT_EQ(is_retryable_error(Error::from_text(text)), retried) << text;
}

struct Recorded {
  std::vector<milliseconds> sleeps;
  // The returned function captures this, so the Recorded object must outlive each sleeper taken
  // from it. Every block below makes a new one, which keeps delays from one scenario out of the
  // next.
  Sleeper sleeper() {
    return [this](milliseconds delay) { sleeps.push_back(delay); };
  }
};

TEST(CloudRetries, RetryFollowsTheBackoffList) {
  const std::vector<milliseconds> backoff{seconds(1), seconds(3)};
  {
    Recorded r;
    int calls = 0;
    // A final error ends the loop at once: one call, no sleep, although two delays are still
    // available.
    auto result = retry_plugin_call(backoff, [&]() -> ErrorOr<int> { ++calls; return fail(codes::not_authorized, "no"); }, r.sleeper());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r.sleeps.empty());
    EXPECT_EQ(testkit::error_of(result), "notAuthorized::no");
  }
  {
    Recorded r;
    int calls = 0;
    auto result = retry_plugin_call(
        backoff, [&]() -> ErrorOr<int> { ++calls; return fail_without_code(fmt::format("http request failed {}", calls)); }, r.sleeper());
    // One first attempt plus one per delay: fail 1, wait 1 s, fail 2, wait 3 s, fail 3. The call
    // number in the message shows which attempt's error comes back.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(r.sleeps, backoff);
    EXPECT_EQ(testkit::error_of(result), "http request failed 3") << "the last failure is answered";
  }
  {
    Recorded r;
    int calls = 0;
    // The failing arm is wrapped in ErrorOr<int> because both arms of the conditional need a
    // common type. Success on the second call uses up the 1 s delay and leaves the 3 s one
    // untouched.
    auto result = retry_plugin_call(
        backoff, [&]() -> ErrorOr<int> { return ++calls == 1 ? ErrorOr<int>(fail(codes::cloud_server_error, "500")) : 42; },
        r.sleeper());
    EXPECT_EQ(result.value(), 42);
    EXPECT_EQ(r.sleeps, (std::vector<milliseconds>{seconds(1)}));
  }
  {
    Recorded r;
    int calls = 0;
    auto result = retry_plugin_call(std::span<const milliseconds>{}, [&]() -> ErrorOr<void> { ++calls; return fail_without_code("x"); }, r.sleeper());
    EXPECT_FALSE(result);
    EXPECT_EQ(calls, 1) << "an empty list means one attempt";
  }
}

// Cuts the chunk file short before each send, as a file that fails to read.
class ShrinkingFileStore final : public testkit::ForwardingCloudStore {
 public:
  ShrinkingFileStore(CloudStore& inner, std::filesystem::path file) : ForwardingCloudStore(inner), file_(std::move(file)) {}
  ErrorOr<CloudEntry> put_filled_no_replace(const std::string& parent, const std::string& name,
                                            const FilledBody& body) override {
    ++sends;
    // The caller built the body before this call, so emptying the file here makes the read fall
    // short during the send instead of failing earlier. Counting comes first so that a failed send
    // is included.
    std::filesystem::resize_file(file_, 0);
    return ForwardingCloudStore::put_filled_no_replace(parent, name, body);
  }
  int sends = 0;

 private:
  std::filesystem::path file_;
};

// A chunk file that fails to read fails for good, though its failure has no
// code; what the store makes of the same chunk is retried.
TEST(CloudRetries, AChunkFileThatFailsToReadIsNotSentAgain) {
  testkit::TempDir dir;
  const auto file = dir / "chunk";
  std::ofstream(file) << std::string(100, 'c');
  const std::string id(64, 'a');
  // Two delays would allow two retries, so a retry count of zero shows that the error was treated
  // as final and not that the list ran out.
  const std::vector<milliseconds> backoff{milliseconds(1), milliseconds(1)};
  testkit::MemoryCloudStore memory;
  testkit::FakeCloudClock clock;
  ShrinkingFileStore shrinking(memory, file);
  CloudLayout layout = new_cloud_layout(shrinking, "key", clock);
  TransferThrottle throttle(0, clock);
  CloudPath no_slot;
  UploadContext context{throttle, layout, no_slot};
  int retries = 0;
  auto sent = send_chunk_job(context, TransferJob{id, file}, backoff, [&] { ++retries; });
  EXPECT_EQ(testkit::error_of(sent), "failed to read encrypted chunk: the file ended before its size");
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(shrinking.sends, 1);
}

// Shared by all workers of one pool run; the mutex guards every other member. A worker calls
// enter, then leave, and active returns to zero when the calls are balanced.
struct Concurrency {
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0;
  int peak = 0;
  bool met = false;  // once reached, later wakers need not see it again
  std::set<std::thread::id> threads;

  // Holds the worker until `wanted` run at once (or a second has passed).
  void enter(int wanted) {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    peak = std::max(peak, ++active);
    if (wanted > 0 && active >= wanted) met = true;
    changed.notify_all();
    // Waiting releases the mutex, which lets the other workers enter and raise the count. With
    // wanted at 0 the condition already holds and the worker goes on. The time limit turns a pool
    // that is too small into a failed peak check instead of a hang.
    changed.wait_for(lock, seconds(1), [&] { return wanted == 0 || met; });
  }
  void leave() {
    std::lock_guard lock(mutex);
    --active;
  }
};

TEST(CloudWorkers, PoolSizeIsBoundedBySixAndTheItems) {
  EXPECT_EQ(scoped_worker_count(1), 1u);
  EXPECT_EQ(scoped_worker_count(2), 2u);
  EXPECT_EQ(scoped_worker_count(100), 6u);
  for (auto [items, wanted] : {std::pair{2, 2}, std::pair{100, 6}}) {
    std::vector<int> input(items);
    std::iota(input.begin(), input.end(), 0);
    Concurrency seen;
    // The first `wanted` items meet inside the pool, which needs that many
    // threads; the rest pass straight through.
    auto results = run_on_scoped_workers(input, [wanted](const int& item, Concurrency& c, std::atomic<bool>&) -> ErrorOr<int> {
      // With 100 items, items 0 to 5 wait for each other and items 6 to 99 pass 0. Six items held
      // at once need six threads, so the peak proves the lower bound and the set of thread ids
      // shows that no further threads were used.
      c.enter(item < wanted ? wanted : 0);
      c.leave();
      return item * 2;
    }, seen);
    ASSERT_TRUE(results) << results.error();
    EXPECT_EQ(seen.peak, wanted) << items;
    EXPECT_EQ(static_cast<int>(seen.threads.size()), wanted) << items;
    EXPECT_EQ(seen.active, 0) << "every worker ended before the answer";
  }
}

TEST(CloudWorkers, ResultsComeBackInItemOrder) {
  std::vector<int> input(40);
  std::iota(input.begin(), input.end(), 0);
  std::vector<std::size_t> arrivals;
  int context = 0;
  auto results = run_on_scoped_workers(
      input,
      [](const int& item, int&, std::atomic<bool>&) -> ErrorOr<std::string> {
        // Uneven delays make items finish out of order: items 0, 1, 2 and 3 sleep 0, 2, 4 and 1
        // ms.
        std::this_thread::sleep_for(milliseconds((item * 7) % 5));
        return std::to_string(item);
      },
      context, [&](std::size_t index, const std::string& result) {
        // Each result must arrive with its own item's index. The order of arrival is left open, so
        // just the number of arrivals is checked below. The vector has no lock, so the test relies
        // on these calls not overlapping.
        EXPECT_EQ(result, std::to_string(index));
        arrivals.push_back(index);
      });
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ((*results)[i], std::to_string(i));
  EXPECT_EQ(arrivals.size(), 40u);
}

TEST(CloudWorkers, FirstPoolErrorWinsAfterEveryWorkerEnded) {
  std::vector<int> input(100);
  std::iota(input.begin(), input.end(), 0);
  struct Shared {
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    std::atomic<bool> first_sent{false};
  } shared;
  auto results = run_on_scoped_workers(input, [](const int& item, Shared& s, std::atomic<bool>& abort) -> ErrorOr<int> {
    s.running++;
    s.started++;
    // The destructor lowers the count on every return path, so running reaches zero only if each
    // started item has really ended.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n--; }
    } leave{s.running};
    if (item == 0) {
      abort.store(true);
      s.first_sent = true;
      return fail_without_code("first");
    }
    // Item 1 is already running when item 0 fails, and waits 50 ms more so that "first" is
    // recorded before "second". The spin needs item 0 on another thread, so the pool must have at
    // least two.
    if (item == 1) {
      while (!s.first_sent) std::this_thread::yield();
      std::this_thread::sleep_for(milliseconds(50));
      return fail_without_code("second");
    }
    // The pause keeps the other workers busy, so they cannot get through all 100 items before the
    // abort flag is seen.
    std::this_thread::sleep_for(milliseconds(20));
    return item;
  }, shared);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error(), "first");
  EXPECT_EQ(shared.running.load(), 0);
  EXPECT_LT(shared.started.load(), 100) << "the abort flag stops new items";
}

TEST(CloudWorkers, AThrowingWorkFunctionBecomesAPoolError) {
  std::vector<int> input{1, 2, 3};
  int context = 0;
  auto results = run_on_scoped_workers(input, [](const int& item, int&, std::atomic<bool>&) -> ErrorOr<int> {
    // An exception that leaves a thread's function ends the whole process, so the pool has to
    // catch it on the worker and turn its what() text into the error.
    if (item == 2) throw std::runtime_error("boom");
    return item;
  }, context);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error(), "cloud worker failed: boom");
}

}  // namespace
}  // namespace corvane::cloud_backup
