/*
 * Tests the hand-out of items to a bounded number of threads, the queue that carries values
 * between threads, and the group of threads that runs one loop. Nothing here sleeps: where the
 * order of events matters, signals force it, and a thread-start function counts the starts, can
 * refuse one and reports when a thread has ended. Plain containers are filled from the work only
 * where a single thread does it, and are read after the run has returned.
 */
#include "base/channel.hpp"
#include "base/run_workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

using Outcome = std::expected<void, std::string>;

// Each value equals its position, so a test can use either to tell which item it was given.
std::vector<int> numbers(int count) {
  std::vector<int> items(static_cast<std::size_t>(count));
  std::iota(items.begin(), items.end(), 0);
  return items;
}

// A flag one thread raises and others wait for, without sleeping.
class Signal {
 public:
  void raise() {
    {
      // Setting the flag under the mutex means a waiter cannot check it, find it false and then
      // miss the wake-up. The flag is not lowered again, so a wait that comes after the raise
      // returns at once.
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool raised_ = false;
};

// Starts threads as the system would, counting them, and raising `ended`
// when any of them has run to its end.
struct CountingStart {
  // Counts attempts, the refused one included.
  std::atomic<int> started{0};
  Signal ended;
  std::optional<int> refuse;  // the 0-based start the system refuses
  Signal* refuse_after = nullptr;  // when given, the refusal waits for it
  Signal refused;

  // The returned function and the threads it starts hold a pointer to this object, so it must stay
  // in place until they have ended.
  ThreadStart start() {
    return [this](std::move_only_function<void()> body) {
      int attempt = started.fetch_add(1);
      if (refuse && attempt == *refuse) {
        // The wait comes before the signal and the throw, so a test can hold the refusal back
        // until an earlier thread is inside its item.
        if (refuse_after) refuse_after->wait();
        refused.raise();
        // std::jthread reports a thread the system will not give with the same exception type, so
        // the code under test meets the real form of the failure.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::jthread([this, body = std::move(body)]() mutable {
        body();
        // Raised after the body has returned, so whoever waits for it knows that this worker has
        // already finished with its item's result.
        ended.raise();
      });
    };
  }
};

TEST(RunWorkers, EveryItemRunsOnceOnAtMostTheThreadsTheWidthAndItemsAllow) {
  struct Case {
    int items;
    std::size_t width;
    bool calling_thread_works;
    int threads;
  };
  // Width 0 still gives one thread, and no more threads start than there are items. When the
  // calling thread works too it takes one place of the width: width 3 starts 2 threads, and width
  // 1 starts none.
  for (Case c : {Case{5, 0, false, 1}, Case{5, 1, false, 1}, Case{3, 8, false, 3}, Case{0, 4, false, 0},
                 Case{6, 3, true, 2}, Case{1, 1, true, 0}}) {
    SCOPED_TRACE(testing::Message() << c.items << " items, width " << c.width);
    CountingStart counting;
    WorkerOptions options{.calling_thread_works = c.calling_thread_works, .start = counting.start()};
    std::vector<int> items = numbers(c.items);
    std::vector<std::atomic<int>> runs(items.size());
    auto ran = run_workers(
        std::span(items), c.width, [&](int& item, std::size_t position) -> Outcome {
          EXPECT_EQ(static_cast<std::size_t>(item), position);
          runs[position].fetch_add(1);
          return {};
        },
        never_cancelled, options);
    EXPECT_TRUE(ran.has_value());
    EXPECT_EQ(counting.started.load(), c.threads);
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  }
}

TEST(RunWorkers, AThrowIsTheItemsFailureAndNothingMoreIsHandedOut) {
  struct Case {
    std::function<void()> thrower;
    std::string error;
  };
  for (const Case& c : {Case{[] { throw std::bad_alloc(); }, "worker failed: std::bad_alloc"},
                        Case{[] { throw std::runtime_error("disk gone"); }, "worker failed: disk gone"},
                        Case{[] { throw 7; }, "worker failed"}}) {
    SCOPED_TRACE(c.error);
    std::vector<int> items = numbers(10);
    // Needs no lock because the width is 1 and the set is read only after the run has returned.
    std::set<int> ran_items;
    auto ran = run_workers(
        std::span(items), 1,
        [&](int& item, std::size_t) {
          ran_items.insert(item);
          if (item == 3) c.thrower();
        },
        never_cancelled);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), c.error);
    // Item 3 did run, as it is the one that threw; 4 to 9 were not handed out.
    EXPECT_EQ(ran_items, (std::set<int>{0, 1, 2, 3}));
  }
}

TEST(RunWorkers, TheChosenFailureIsTheSameHoweverTheThreadsAreTimed) {
  // Item 1 fails at once; item 0 fails only after item 1's thread has ended,
  // so item 1's failure is always met first.
  struct Case {
    FirstFailure first;
    std::string error;
  };
  for (Case c : {Case{FirstFailure::to_happen, "item 1"}, Case{FirstFailure::in_item_order, "item 0"}}) {
    SCOPED_TRACE(c.error);
    CountingStart counting;
    WorkerOptions options{.first = c.first, .start = counting.start()};
    std::vector<int> items = numbers(6);
    auto ran = run_workers(
        std::span(items), 2,
        [&](int& item, std::size_t) -> Outcome {
          // Only the other thread can raise this, so the test needs a width of 2; with one thread,
          // item 0 would wait for ever.
          if (item == 0) counting.ended.wait();
          if (item <= 1) return std::unexpected("item " + std::to_string(item));
          return {};
        },
        never_cancelled, options);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), c.error);
  }
}

TEST(RunWorkers, InItemOrderTheItemsRankedBeforeAFailureStillRun) {
  // Handed out last rank first, so the first failure met is not the one answered.
  std::vector<int> items = numbers(6);
  std::vector<int> ran_items;
  // The rank does not change the order in which items are handed out here; it decides which
  // failure wins. Position 0 has rank 5 and fails first, but positions 1 to 5 have lower ranks and
  // still run. Position 3, rank 2, then fails and replaces it as the answer.
  WorkerOptions options{.first = FirstFailure::in_item_order, .rank = [](std::size_t position) { return 5 - position; }};
  auto ran = run_workers(
      std::span(items), 1,
      [&](int& item, std::size_t position) -> Outcome {
        ran_items.push_back(item);
        if (position == 0 || position == 3) return std::unexpected("at " + std::to_string(position));
        return {};
      },
      never_cancelled, options);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "at 3");
  // Position 4 and 5 rank below 3 and run; nothing ranks above 0 but itself.
  EXPECT_EQ(ran_items, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(RunWorkers, CancelStopsHandingOutItemsWithoutAFailure) {
  std::vector<int> items = numbers(10);
  std::atomic<bool> cancel{false};
  std::vector<int> ran_items;
  auto ran = run_workers(
      std::span(items), 1,
      [&](int& item, std::size_t) -> Outcome {
        ran_items.push_back(item);
        if (item == 2) cancel.store(true);
        return {};
      },
      cancel);
  // A cancelled run counts as a success, and the item that set the flag is finished, so a caller
  // who must know has to look at the flag itself.
  EXPECT_TRUE(ran.has_value());
  EXPECT_EQ(ran_items, (std::vector<int>{0, 1, 2}));
}

TEST(RunWorkers, ARefusedThreadIsAFailureAndTheStartedOnesRunToTheirEnd) {
  // The first thread is inside its item when the second is refused.
  CountingStart counting;
  Signal began;
  // The order is forced: item 0 begins, the second start is refused, and only then may item 0
  // finish. That first_done is set on return shows the run waited for the started thread. A width
  // of 3 would make three starts, but the count stays at 2 because none is tried after a refusal.
  counting.refuse = 1;
  counting.refuse_after = &began;
  WorkerOptions options{.start_failed = "failed to start a cloud worker", .start = counting.start()};
  std::vector<int> items = numbers(4);
  std::atomic<bool> first_done{false};
  auto ran = run_workers(
      std::span(items), 3,
      [&](int& item, std::size_t) -> Outcome {
        if (item == 0) {
          began.raise();
          counting.refused.wait();
          first_done.store(true);
        }
        return {};
      },
      never_cancelled, options);
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(ran.error().starts_with("failed to start a cloud worker: ")) << ran.error();
  EXPECT_EQ(counting.started.load(), 2);
  EXPECT_TRUE(first_done.load());
}

TEST(RunWorkers, TheReceiverTakesEverythingSentAndEndsWhenTheWorkersHave) {
  // `refuse`: which start the system refuses, none when negative; the
  // receiver must end either way, even when no worker started at all.
  for (int refuse : {-1, 0, 2}) {
    SCOPED_TRACE(refuse);
    CountingStart counting;
    if (refuse >= 0) counting.refuse = refuse;
    WorkerOptions options{.start = counting.start()};
    Channel<std::pair<int, int>> channel;
    std::vector<int> items = numbers(40);
    // Has no lock, so it relies on the receiver being called one value at a time and being
    // finished before the run returns.
    std::vector<int> received;
    std::atomic<int> worked{0};
    auto ran = run_workers(
        std::span(items), 4,
        [&](int& item, std::size_t) -> Outcome {
          worked.fetch_add(1);
          channel.send({item, 0});
          channel.send({item, 1});
          return {};
        },
        never_cancelled, channel,
        [&](std::pair<int, int> value) {
          received.push_back(value.first);
          if (value.second == 1) {
            // A worker sends 0 and then 1 for its item, so when the 1 arrives both must be there.
            EXPECT_EQ(std::count(received.begin(), received.end(), value.first), 2);
          }
        },
        options);
    EXPECT_EQ(ran.has_value(), refuse < 0);
    // With the third start refused, the two running workers may get through any number of items,
    // so only the ratio of two values to each item worked is fixed.
    EXPECT_EQ(received.size(), 2 * static_cast<std::size_t>(worked.load()));
    if (refuse < 0) {
      EXPECT_EQ(worked.load(), 40);
    } else if (refuse == 0) {
      EXPECT_EQ(worked.load(), 0);
    }
  }
}

TEST(Channel, ManySendersOneReceiverKeepsEachSendersOrder) {
  Channel<std::pair<int, int>> channel;
  constexpr int senders = 4, each = 500;
  std::vector<std::jthread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([s, sender = channel.sender()] {
      // The sender was made in the capture, on the calling thread, so all four exist before the
      // receiving loop begins. Each goes away with its thread's function, and that is what ends
      // the loop.
      for (int i = 0; i < each; ++i) sender.send({s, i});
    });
  std::vector<int> last(senders, -1);
  int total = 0;
  while (auto value = channel.receive()) {
    // The last value starts at -1, so the first one expected from each sender is 0; a lost,
    // repeated or reordered value breaks the step of one.
    EXPECT_EQ(value->second, last[value->first] + 1);
    last[value->first] = value->second;
    ++total;
  }
  EXPECT_EQ(total, senders * each);
  EXPECT_FALSE(channel.receive().has_value());
}

TEST(Channel, EveryReceiverEndsWhenTheLastSenderGoes) {
  Channel<int> channel;
  // Held in an optional so that it can be destroyed at a chosen moment, while the receivers are
  // still running.
  std::optional<Channel<int>::Sender> sender(channel.sender());
  std::atomic<int> received{0};
  {
    WorkerThreads receivers(3, [&] {
      while (channel.receive()) received.fetch_add(1);
    });
    EXPECT_EQ(receivers.running(), 3u);
    for (int i = 0; i < 10; ++i) sender->send(i);
    // The ten values may still be queued at this point; they are delivered before the receivers
    // end.
    sender.reset();
  }
  EXPECT_EQ(received.load(), 10);
}

TEST(Channel, ClosingEndsItWhileASenderRemainsAndDropsWhatWasLeft) {
  Channel<int> channel;
  auto sender = channel.sender();
  {
    WorkerThreads waiting(3, [&] {
      while (channel.receive()) {
      }
    });
    EXPECT_EQ(waiting.running(), 3u);
    // This value may be received or dropped, depending on timing, so the test does not check
    // which.
    sender.send(1);
    channel.close();
  }  // joins: every waiting receiver woke and ended
  sender.send(2);
  EXPECT_FALSE(channel.receive().has_value()) << "a value sent after closing is dropped";

  Channel<int> left;
  auto filling = left.sender();
  for (int i = 0; i < 3; ++i) filling.send(i);
  // Closing discards what is queued, unlike the departure of the last sender, which lets the
  // receivers empty the queue first.
  left.close();
  EXPECT_FALSE(left.receive().has_value()) << "what was left is dropped";
}

TEST(WorkerThreads, ARefusedThreadOrAThrowingLoopLeavesFewerAndSaysWhy) {
  CountingStart counting;
  counting.refuse = 2;
  std::atomic<int> looped{0};
  WorkerThreads threads(4, [&] { looped.fetch_add(1); }, WorkerOptions{.start = counting.start()});
  // Counts the threads that were started, not those still busy: each loop is a single addition and
  // may be over already.
  EXPECT_EQ(threads.running(), 2u);
  ASSERT_TRUE(threads.failure().has_value());
  EXPECT_TRUE(threads.failure()->starts_with("failed to spawn thread: ")) << *threads.failure();
  threads.join();
  EXPECT_EQ(looped.load(), 2);

  std::atomic<int> calls{0};
  WorkerThreads throwing(3, [&] {
    // fetch_add returns the count before the addition, so the second call throws, whichever thread
    // makes it. The other two still run, which makes three calls.
    if (calls.fetch_add(1) == 1) throw std::bad_alloc();
  });
  // The failure is recorded by a worker thread, so it is read only after the join.
  throwing.join();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(throwing.failure(), std::optional<std::string>("worker failed: std::bad_alloc"));
}

}  // namespace
}  // namespace corvane::base
