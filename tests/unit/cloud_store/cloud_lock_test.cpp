// The cloud lock between devices on the in-memory store, with hand-driven
// clocks for the settle delay, the heartbeat and staleness.

#include "cloud_memory_store.hpp"
#include "base/civil_time.hpp"
#include "cloud_store/cloud_lock.hpp"
#include "shell/close_exit.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <latch>

using namespace corvane;
using namespace std::chrono_literals;
using testkit::FakeCloudClock;
using testkit::MemoryCloudStore;

namespace {

// All layouts in these tests are opened with this key, so they resolve the same locks folder and
// compete for the same lock. The two device ids below are 32 characters long, which the length
// check on a lock object's name relies on.
constexpr std::string_view key = "0123456789abcdef0123456789abcdef";
const std::string device_a(32, 'a');
const std::string device_b(32, 'b');
// In milliseconds, the unit of the store's times and of the lock objects' modified times. The fake
// clocks are moved in std::chrono durations instead.
constexpr std::int64_t minute = 60'000;

// Waits, in real time, for something another thread does.
bool eventually(const std::function<bool()>& done) {
  // Gives the other thread 5000 sleeps of at least 1 ms, so about five seconds or more, and looks
  // once more after the last sleep. A condition that never comes true yields false and fails the
  // expectation instead of hanging the test.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Sets up one store, one hand-driven clock and one layout for device A. A test plays a further
// device by opening another layout on the same store, with its own clock where skew matters. The
// declaration order counts: the clock starts from the store's time and the layout is built from
// both, so the store must come first.
struct LockTest : ::testing::Test {
  MemoryCloudStore store;
  FakeCloudClock clock{store.time()};
  CloudLayout layout = new_cloud_layout(store, key, clock);

  // Opens a fresh layout for each lookup, so the folder is found through the store and the cache
  // of the layout under test is left alone. The folder is created if it is missing, so calling
  // this before a lock also prepares the folder.
  std::string locks_folder() {
    CloudLayout probe = new_cloud_layout(store, key, clock);
    return resolve_cloud_folder(probe, locks_folder_path(key), true).value().value();
  }
  std::vector<testkit::MemoryObject> lock_objects() { return store.children_of(locks_folder()); }
  std::string content(const testkit::MemoryObject& object) { return {object.bytes.begin(), object.bytes.end()}; }

  // Runs the body under the lock with default options. The default body succeeds at once, so a
  // failure from a call without a body comes from the locking itself.
  ErrorOr<void> lock(CloudLayout& on, LockMode mode, const std::string& device,
                     const std::function<ErrorOr<void>(const CloudLockHold&)>& body = [](const CloudLockHold&) {
                       return ErrorOr<void>{};
                     }) {
    return run_under_cloud_lock<void>(on, mode, device, LockOptions{}, body);
  }
};

// Checks the pure rules without a store. With now at 10,000,000 and a limit of 900,000 ms, an
// object written at 9,100,001 still conflicts and one written at 9,100,000 is stale. A missing or
// future time counts as live. A shared object conflicts with an exclusive request alone.
TEST(LockConflicts, ModesAndAgesDecideWhatConflicts) {
  const std::int64_t now = 10'000'000;
  struct Case {
    std::string name;
    std::optional<std::int64_t> modified;
    bool exclusive_request;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {"exclusive-x-1", now - 1000, false, true},  {"shared-x-1", now - 1000, false, false},
      {"shared-x-1", now - 1000, true, true},      {"exclusive-x-1", now - 899'999, false, true},
      {"exclusive-x-1", now - 900'000, false, false}, {"exclusive-x-1", std::nullopt, false, true},
      {"exclusive-x-1", now + 5000, false, true},  {"exclusive-" + device_a + "-other", now, false, true},
  };
  for (const Case& c : cases) {
    std::vector<LockEntry> entries = {LockEntry{c.modified, "h", c.name}};
    // The requester's own object is exempt by its full name, not by its device. That is why the
    // case ending in "-other" conflicts although it carries the same device id as the "-own" name
    // passed here.
    auto conflicts = collect_conflicting_locks(entries, std::string_view("exclusive-" + device_a + "-own"), now,
                                               900'000, c.exclusive_request);
    EXPECT_EQ(conflicts.size(), c.conflicts ? 1u : 0u) << c.name << " " << c.modified.value_or(-1);
  }
  // The name prefix is not enough to make a lock entry: the folder called exclusive-folder is
  // dropped along with the readme, and the one matching file stays.
  std::vector<CloudEntry> listed = {{.handle = "1", .name = "readme"},
                                    {.handle = "2", .name = "exclusive-folder", .is_folder = true},
                                    {.handle = "3", .name = "shared-x-1"}};
  auto kept = filter_lock_entries(listed);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].handle, "3");
  // An exclusive entry without a time would otherwise conflict with any request, so the empty
  // result can come from nothing but the match with the own name.
  std::vector<LockEntry> own = {LockEntry{std::nullopt, "h", "exclusive-mine"}};
  EXPECT_TRUE(collect_conflicting_locks(own, std::string_view("exclusive-mine"), now, 900'000, true).empty());
}

// Follows one hold from start to end. The body fails on purpose, which shows that its error comes
// back unchanged and that the object is removed on failure too. The single recorded sleep is the
// two-second settle delay between storing the own object and checking again.
TEST_F(LockTest, TheProtocolWritesSettlesHoldsAndReleases) {
  std::string seen;
  auto result = lock(layout, LockMode::Shared, device_a, [&](const CloudLockHold& hold) -> ErrorOr<void> {
    auto objects = lock_objects();
    EXPECT_EQ(objects.size(), 1u);
    seen = objects.empty() ? "" : objects[0].name;
    EXPECT_EQ(content(objects[0]), "0");
    EXPECT_TRUE(hold.holds());
    return fail_without_code("body failed");
  });
  EXPECT_EQ(testkit::error_of(result), "body failed");
  EXPECT_TRUE(seen.starts_with("shared-" + device_a + "-")) << seen;
  // The name is the mode, the 32-character device id, a dash and a 16-character suffix: 7 + 32 + 1
  // + 16 = 56 characters for a shared lock.
  EXPECT_EQ(seen.size(), std::string("shared-").size() + 32 + 1 + 16);
  EXPECT_TRUE(lock_objects().empty());
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{2s}));
}

TEST_F(LockTest, ReadingBesideTheSettleWaitStartsOnceTheOwnObjectIsStoredAndEndsBeforeTheLockAnswers) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds first_check_to_store;  // on the lock's clock
    bool conflict_at_first_check;
    bool conflict_at_recheck;
    bool reads;
  };
  // The reading is a guess either way (its holder confirms what it relies
  // on), so how long the own object took does not matter.
  const std::vector<Case> cases = {
      {"stored at once", 0s, false, false, true},
      {"stored a settle delay after the first check", 2s, false, false, true},
      {"refused at the first check", 0s, true, false, false},
      {"refused at the recheck", 0s, false, true, true},
  };
  locks_folder();  // so that the first check lists a folder
  const std::string other = "exclusive-" + device_b + "-0000000000000001";
  for (const Case& c : cases) {
    std::atomic<bool> read{false};
    std::atomic<bool> reading{false};
    bool saw_own_object = false;
    bool read_before_body = false;
    bool body_ran = false;
    if (c.conflict_at_first_check) store.add(locks_folder(), other, false, {}, store.time(), store.time());
    // Moves the clock after the first check, while the own object is not stored yet, so that
    // storing it appears to take the case's duration. Once the reading has begun the flag stops
    // any further advance.
    store.after_list = [&](int) {
      if (!reading && c.first_check_to_store > 0s && lock_objects().empty()) clock.advance(c.first_check_to_store);
    };
    // The foreign object appears during the settle wait, after the first check has passed, so it
    // is the recheck that must find it.
    clock.on_sleep = [&](std::chrono::nanoseconds) {
      if (c.conflict_at_recheck) store.add(locks_folder(), other, false, {}, store.time(), store.time());
    };
    SettleWork settling = [&] {
      reading = true;
      // The result is accumulated over the whole listing, because in the recheck case a foreign
      // object may lie beside the own one.
      for (const auto& object : lock_objects()) saw_own_object |= object.name.starts_with("shared-" + device_a + "-");
      read = true;
    };
    auto result = run_under_cloud_lock<void>(
        layout, LockMode::Shared, device_a, LockOptions{},
        [&](const CloudLockHold&) -> ErrorOr<void> {
          body_ran = true;
          // Taken as the body starts, this shows that the reading was over before the body ran.
          // The later check of the flag itself shows only that it was over before the lock
          // answered.
          read_before_body = read;
          return {};
        },
        settling);
    // Both hooks refer to variables of this loop pass, so they are taken off before those go out
    // of scope and before the checks below list the store again.
    store.after_list = nullptr;
    clock.on_sleep = nullptr;
    // Whatever the outcome, the reading has ended before the lock answers.
    EXPECT_EQ(read.load(), c.reads) << c.name;
    if (c.conflict_at_first_check || c.conflict_at_recheck) {
      EXPECT_EQ(testkit::error_of(result), cloud_busy_error) << c.name;
      EXPECT_FALSE(body_ran) << c.name;
      // Clears away the foreign object, which would otherwise refuse the next case at its first
      // check.
      for (const auto& object : lock_objects()) store.remove(object.handle);
    } else {
      EXPECT_TRUE(result) << c.name << " " << result.error();
      EXPECT_TRUE(read_before_body) << c.name;
      // Held from before the reading until after it.
      EXPECT_TRUE(saw_own_object) << c.name;
    }
    EXPECT_TRUE(lock_objects().empty()) << c.name;
  }
}

// Tells an ordinary busy lock, which ends by release or by going stale, from one where waiting is
// no help. An object without a time or dated far ahead gives the longer message with the object's
// name and the advice. One dated 30 seconds ahead is still plain busy, while an hour ahead is not.
TEST_F(LockTest, AConflictThatWaitingDoesNotEndIsRefusedAsStuck) {
  const std::string folder = locks_folder();
  const std::string exclusive = "exclusive-" + device_b + "-0000000000000001";
  const std::string shared = "shared-" + device_b + "-0000000000000002";
  const std::string advice =
      "; it stays in the way until the device holding it releases it, or until it is cleared with \"Force-release "
      "locks\"";
  const std::int64_t hour_ahead = store.time() + 60 * minute;
  const std::string held_ahead = "cloudLockStuck::the lock object " + exclusive + " is dated " +
                                 base::format_rfc3339_ms(hour_ahead) +
                                 ", ahead of the cloud storage's clock, so it counts as held until 15 minutes after "
                                 "that" +
                                 advice;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> objects;  // name, modified time
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"without a time", {{exclusive, std::nullopt}},
       "cloudLockStuck::the lock object " + exclusive + " carries no time, so it never goes stale" + advice},
      {"dated an hour ahead", {{exclusive, hour_ahead}},
       held_ahead},
      // A holder whose clock the store stamps by may run a little ahead.
      {"dated 30 seconds ahead", {{exclusive, store.time() + 30'000}}, cloud_busy_error.text()},
      {"a minute old", {{exclusive, store.time() - minute}}, cloud_busy_error.text()},
      {"a live one beside one dated an hour ahead", {{shared, store.time()}, {exclusive, hour_ahead}},
       held_ahead},
  };
  for (const Case& c : cases) {
    for (const auto& [name, modified] : c.objects) store.add(folder, name, false, {}, modified, modified);
    EXPECT_EQ(testkit::error_of(lock(layout, LockMode::Exclusive, device_a)), c.expected) << c.name;
    EXPECT_EQ(lock_objects().size(), c.objects.size()) << c.name;  // no own object left behind
    for (const auto& object : lock_objects()) store.remove(object.handle);
  }
}

// An exception from the settle work must not escape the lock call. It becomes an error made of a
// fixed prefix and the exception's text, the body is skipped, and the own object, already stored
// by then, is removed.
TEST_F(LockTest, AThrowWhileReadingBesideTheSettleWaitFailsTheLockAndLeavesNoObject) {
  locks_folder();
  bool body_ran = false;
  auto result = run_under_cloud_lock<void>(
      layout, LockMode::Shared, device_a, LockOptions{},
      [&](const CloudLockHold&) -> ErrorOr<void> {
        body_ran = true;
        return {};
      },
      [] { throw std::runtime_error("out of memory"); });
  EXPECT_EQ(testkit::error_of(result), "reading beside the settle wait failed: out of memory");
  EXPECT_FALSE(body_ran);
  EXPECT_TRUE(lock_objects().empty());
}

TEST_F(LockTest, ExclusiveObjectsBlockEveryoneAndSharedOnesBlockDeletions) {
  std::string folder = locks_folder();
  store.add(folder, "shared-" + device_b + "-0000000000000001", false, {}, store.time(), store.time());
  EXPECT_TRUE(lock(layout, LockMode::Shared, device_a));
  EXPECT_EQ(testkit::error_of(lock(layout, LockMode::Exclusive, device_a)), cloud_busy_error);
  // This object carries device A's own id and still blocks device A: a device is held up by
  // another lock of its own, as only the object of the present request is exempt.
  store.add(folder, "exclusive-" + device_a + "-0000000000000002", false, {}, store.time(), store.time());
  EXPECT_EQ(testkit::error_of(lock(layout, LockMode::Shared, device_a)), cloud_busy_error);
  EXPECT_EQ(lock_objects().size(), 2u);  // refused: no object of its own left behind
}

// Runs fresh and stale objects against clocks up to three hours off, and the answer must depend on
// the store's time alone. A clock 180 minutes slow would by itself date the 1,000,000 ms old
// object about 163 minutes ahead, yet the request has to succeed.
TEST_F(LockTest, DevicesJudgeLockObjectsAlikeWhateverTheirClocks) {
  std::string folder = locks_folder();
  struct Case {
    const char* object;
    std::int64_t age_ms;  // on the store's clock
    LockMode request;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"exclusive", minute, LockMode::Shared, true},
      {"exclusive", 1'000'000, LockMode::Shared, false},
      {"shared", minute, LockMode::Exclusive, true},
      {"shared", 1'000'000, LockMode::Exclusive, false},
  };
  for (std::int64_t offset : {-180 * minute, std::int64_t{0}, 20 * minute, 180 * minute}) {
    for (const Case& c : cases) {
      // Worked out anew in each pass from the store's present time, because the store's time moves
      // on as objects are written.
      std::int64_t modified = store.time() - c.age_ms;
      std::string foreign =
          store.add(folder, std::string(c.object) + "-" + device_b + "-0000000000000001", false, {}, modified, modified);
      FakeCloudClock device_clock{store.time() + offset};
      CloudLayout on = new_cloud_layout(store, key, device_clock);
      auto result = lock(on, c.request, device_a);
      std::string label = fmt::format("{} {} ms old, clock {} min off", c.object, c.age_ms, offset / minute);
      if (c.busy) {
        EXPECT_EQ(testkit::error_of(result), cloud_busy_error) << label;
      } else {
        EXPECT_TRUE(result) << label << " " << result.error();
      }
      // With the foreign object gone, anything still in the folder would be an object the request
      // left behind.
      store.remove(foreign);
      EXPECT_TRUE(lock_objects().empty()) << label;
    }
  }
}

TEST_F(LockTest, TwoExclusiveRequestsAtOnceBothBackOff) {
  FakeCloudClock clock_b{store.time()};
  CloudLayout layout_b = new_cloud_layout(store, key, clock_b);
  locks_folder();
  // Both list before either stores its object (or a late starter would see
  // the other's lock and give up alone), both store before either lists
  // again, and both list again before either removes its own.
  std::latch first(2), settled(2), listed(2);
  // Each device sleeps once for the settle delay, after storing its object. Meeting here means
  // both objects are in the store before either device lists again.
  clock.on_sleep = clock_b.on_sleep = [&](std::chrono::nanoseconds) { settled.arrive_and_wait(); };
  std::atomic<int> listings{0};
  store.after_list = [&](int) {
    // Listings 1 and 2 are the two first checks, 3 and 4 the two rechecks. Later listings pass
    // straight through: a latch is good for one use, and more arrivals than its count are not
    // allowed.
    int n = ++listings;
    if (n == 1 || n == 2) first.arrive_and_wait();
    if (n == 3 || n == 4) listed.arrive_and_wait();
  };
  ErrorOr<void> a, b;
  std::thread ta([&] { a = lock(layout, LockMode::Exclusive, device_a); });
  std::thread tb([&] { b = lock(layout_b, LockMode::Exclusive, device_b); });
  ta.join();
  tb.join();
  EXPECT_EQ(testkit::error_of(a), cloud_busy_error);
  EXPECT_EQ(testkit::error_of(b), cloud_busy_error);
  EXPECT_TRUE(lock_objects().empty());
}

// The second device takes its lock inside the first one's body, so both holds overlap for certain
// without threads. A refusal of the inner lock would come back as the outer result.
TEST_F(LockTest, SharedHoldersRunTogether) {
  CloudLayout layout_b = new_cloud_layout(store, key, clock);
  auto result = lock(layout, LockMode::Shared, device_a, [&](const CloudLockHold&) -> ErrorOr<void> {
    return lock(layout_b, LockMode::Shared, device_b);
  });
  EXPECT_TRUE(result) << result.error();
}

TEST_F(LockTest, StalenessIsJudgedOnTheStoresClockDespiteSkew) {
  std::string folder = locks_folder();
  // A live exclusive lock, written by the store a minute ago.
  std::string live = store.add(folder, "exclusive-" + device_b + "-0000000000000001", false, {}, store.time() - minute,
                               store.time() - minute);
  // By its own reading, the clock 16 minutes fast would make the one-minute-old lock 17 minutes
  // old and so stale, and the slow one would date it 15 minutes ahead. All three must answer busy.
  for (std::int64_t skew : {16 * minute, -16 * minute, std::int64_t{0}}) {
    FakeCloudClock skewed{store.time() + skew};
    CloudLayout on = new_cloud_layout(store, key, skewed);
    EXPECT_EQ(testkit::error_of(lock(on, LockMode::Shared, device_a)), cloud_busy_error) << skew;
  }
  // Ten minutes old: a clock 16 minutes fast takes it for stale at first,
  // but the second check measures against the store's time of its own new
  // object and backs off.
  store.remove(live);
  store.add(folder, "exclusive-" + device_b + "-0000000000000002", false, {}, store.time() - 10 * minute,
            store.time() - 10 * minute);
  FakeCloudClock fast{store.time() + 16 * minute};
  CloudLayout on_fast = new_cloud_layout(store, key, fast);
  EXPECT_EQ(testkit::error_of(lock(on_fast, LockMode::Shared, device_a)), cloud_busy_error);
  // The object left is the foreign one; the request has taken its own away after backing off.
  EXPECT_EQ(lock_objects().size(), 1u);
  // Twenty minutes old is stale for the fast clock and for a true one.
  store.set_time(store.time() + 10 * minute);
  for (std::int64_t skew : {16 * minute, std::int64_t{0}}) {
    FakeCloudClock skewed{store.time() + skew};
    CloudLayout on = new_cloud_layout(store, key, skewed);
    EXPECT_TRUE(lock(on, LockMode::Shared, device_a)) << skew;
  }
}

TEST_F(LockTest, TheSecondCheckMeasuresStalenessExactlyOnTheStoresClock) {
  std::string folder = locks_folder();
  // A clock 16 minutes fast passes the first check whatever the age; the
  // store stamps the own object one tick after its current time.
  for (auto [age, blocks] : {std::pair{std::int64_t{899'999}, true}, std::pair{std::int64_t{900'000}, false}}) {
    // The foreign object is dated back from the stamp the own object will get, not from the
    // present time, so the second check measures exactly 899,999 or 900,000 ms. Without the extra
    // tick the blocking case would already sit on the limit.
    std::int64_t own_stamp = store.time() + 1;
    std::string foreign = store.add(folder, "exclusive-" + device_b + "-0000000000000001", false, {},
                                    own_stamp - age, own_stamp - age);
    FakeCloudClock fast{store.time() + 16 * minute};
    CloudLayout on_fast = new_cloud_layout(store, key, fast);
    auto result = lock(on_fast, LockMode::Shared, device_a);
    if (blocks) {
      EXPECT_EQ(testkit::error_of(result), cloud_busy_error) << age;
    } else {
      EXPECT_TRUE(result) << age << " " << result.error();
    }
    store.remove(foreign);
    EXPECT_TRUE(lock_objects().empty()) << age;
  }
}

// Each pass waits until the heartbeat is asleep on the fake clock before moving it, so that the
// minute is counted by a wait that has already begun. The content counts the rewrites from "0",
// and the object count of one shows that a rewrite replaces the object instead of adding another.
TEST_F(LockTest, TheHeartbeatRewritesEveryMinuteUntilTheBodyEnds) {
  auto result = lock(layout, LockMode::Shared, device_a, [&](const CloudLockHold& hold) -> ErrorOr<void> {
    std::optional<std::int64_t> modified = lock_objects().at(0).modified_ms;
    for (const char* count : {"1", "2"}) {
      EXPECT_TRUE(eventually([&] { return clock.waiters() == 1; }));
      clock.advance(60s);
      EXPECT_TRUE(eventually([&] {
        auto objects = lock_objects();
        return objects.size() == 1 && content(objects[0]) == count;
      })) << count;
      // Liveness is read from the store's time, which each rewrite moves on.
      auto rewritten = lock_objects().at(0).modified_ms;
      EXPECT_GT(rewritten, modified) << count;
      modified = rewritten;
    }
    clock.advance(30s);
    EXPECT_TRUE(hold.holds());
    return {};
  });
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(lock_objects().empty());
}

TEST_F(LockTest, AHolderWakingFromSleepTrustsItsLockOnlyWhileNoOtherDeviceCanJudgeItStale) {
  struct Case {
    std::chrono::seconds asleep;
    bool holds_on_waking;
    bool rewritten;  // by the heartbeat due after waking
  };
  // Others judge the object stale 15 minutes after its last write; the
  // holder stops trusting it two minutes before that, and the heartbeat
  // comes a minute after the holder wakes.
  const std::vector<Case> cases = {{300s, true, true}, {810s, false, true}, {900s, false, false}};
  for (const Case& c : cases) {
    auto result = lock(layout, LockMode::Shared, device_a, [&](const CloudLockHold& hold) -> ErrorOr<void> {
      EXPECT_TRUE(eventually([&] { return clock.waiters() == 1; }));
      clock.suspend(c.asleep);
      EXPECT_EQ(hold.holds(), c.holds_on_waking) << c.asleep.count();
      clock.advance(60s);
      if (c.rewritten) {
        EXPECT_TRUE(eventually([&] { return content(lock_objects().at(0)) == "1"; })) << c.asleep.count();
        EXPECT_TRUE(hold.holds()) << c.asleep.count();
      } else {
        EXPECT_TRUE(eventually([&] { return hold.lost(); })) << c.asleep.count();
        EXPECT_FALSE(hold.holds()) << c.asleep.count();
        EXPECT_EQ(content(lock_objects().at(0)), "0") << c.asleep.count();
      }
      return {};
    });
    // Losing the lock does not change the result by itself: the body's own answer is returned, so
    // work that relies on the lock has to ask the hold.
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(lock_objects().empty());
  }
}

// Another device clears the lock while the body runs. The next heartbeat must report the loss, and
// a further minute must not bring the object back. The single put_file call is the original write,
// so the heartbeat did not write after the clearing.
TEST_F(LockTest, AClearedLockIsNoticedAndNotRecreated) {
  auto result = lock(layout, LockMode::Exclusive, device_a, [&](const CloudLockHold& hold) -> ErrorOr<void> {
    CloudLayout other = new_cloud_layout(store, key, clock);
    EXPECT_EQ(clear_lock_objects(other).value(), 1u);
    EXPECT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    clock.advance(60s);
    EXPECT_TRUE(eventually([&] { return hold.lost(); }));
    clock.advance(60s);
    EXPECT_FALSE(hold.holds());
    EXPECT_TRUE(lock_objects().empty());
    return {};
  });
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(store.calls("put_file"), 1);
}

// Thirteen failed beats make 13 x 60 = 780 seconds since the last good write, the point where
// trust ends. At the start of the thirteenth beat, after 720 seconds, the lock still holds. It is
// not reported as lost, since failed calls do not show that the object is gone.
TEST_F(LockTest, AHolderWhoseHeartbeatsFailStopsTrustingItsLock) {
  auto result = lock(layout, LockMode::Shared, device_a, [&](const CloudLockHold& hold) -> ErrorOr<void> {
    for (int n = 1; n <= 13; ++n) store.fail_call("put_file", n, "http request failed: offline");
    for (int beat = 1; beat <= 13; ++beat) {
      EXPECT_TRUE(hold.holds()) << beat;
      EXPECT_TRUE(eventually([&] { return clock.waiters() == 1; })) << beat;
      clock.advance(60s);
      // The own object's write was the first call, so beat n brings the total to n + 1. Waiting
      // for it keeps a beat from being skipped before the clock moves again.
      EXPECT_TRUE(eventually([&] { return store.calls("put_file") == 1 + beat; })) << beat;
    }
    EXPECT_FALSE(hold.holds());
    EXPECT_FALSE(hold.lost());
    return {};
  });
  EXPECT_TRUE(result) << result.error();
}

// A throw in the body or in the heartbeat ends the hold like any failure:
// the lock object goes, and the process lives on.
TEST_F(LockTest, AThrowInTheBodyOrTheHeartbeatEndsTheHoldAndReleasesTheLock) {
  // Passes calls on to the fixture's store until it is armed, so the own object can be written
  // normally and the throw then hits a heartbeat.
  struct ThrowingStore final : testkit::ForwardingCloudStore {
    using ForwardingCloudStore::ForwardingCloudStore;
    std::atomic<bool> armed{false};
    ErrorOr<CloudEntry> put_file(const std::string& parent, const std::string& name,
                                 const std::optional<CloudProps>& props, std::span<const std::uint8_t> bytes) override {
      if (armed) throw std::runtime_error("the plugin's memory ran out");
      return ForwardingCloudStore::put_file(parent, name, props, bytes);
    }
  } throwing{store};
  CloudLayout on = new_cloud_layout(throwing, key, clock);

  // An int carries no message, unlike a std::exception, so the error is a fixed text.
  auto thrown = lock(on, LockMode::Shared, device_a, [](const CloudLockHold&) -> ErrorOr<void> { throw 7; });
  EXPECT_EQ(testkit::error_of(thrown), "the work under the cloud lock failed");
  EXPECT_TRUE(lock_objects().empty());

  auto result = lock(on, LockMode::Shared, device_a, [&](const CloudLockHold& hold) -> ErrorOr<void> {
    throwing.armed = true;
    EXPECT_TRUE(eventually([&] { return clock.waiters() == 1; }));
    clock.advance(60s);
    // A throwing heartbeat counts as a lost lock at once, unlike one whose write returns an error,
    // which leaves the hold trusted until its time runs out.
    EXPECT_TRUE(eventually([&] { return hold.lost(); }));
    EXPECT_FALSE(hold.holds());
    return {};
  });
  EXPECT_TRUE(result) << result.error();
  EXPECT_TRUE(lock_objects().empty());
}

// Resolving the folder through the layout itself fills that layout's cache, and removing the
// folder then leaves a dead handle there. The lock must recover by resolving the path again, which
// the different cached handle confirms.
TEST_F(LockTest, AStaleCachedLocksFolderIsResolvedAgain) {
  std::string folder = resolve_cloud_folder(layout, locks_folder_path(key), true).value().value();
  store.remove(folder);
  EXPECT_TRUE(lock(layout, LockMode::Shared, device_a));
  EXPECT_NE(*folder_cache_get(layout, locks_folder_path(key)), folder);
}

TEST_F(LockTest, AFailedSecondListingRemovesTheOwnObject) {
  locks_folder();
  // The first listing is the check before the own object is stored and the second is the recheck,
  // so the failure strikes while the own object exists.
  store.fail_call("list_children", 2, "http request failed: second listing");
  EXPECT_EQ(testkit::error_of(lock(layout, LockMode::Shared, device_a)), "http request failed: second listing");
  EXPECT_TRUE(lock_objects().empty());
}

TEST_F(LockTest, ClearingCountsOnlyLockObjects) {
  // Clearing before the locks folder has been created is not an error and counts nothing.
  EXPECT_EQ(clear_lock_objects(layout).value(), 0u);
  std::string folder = locks_folder();
  store.add(folder, "readme", false);
  store.add(folder, "shared-x", true);
  store.add(folder, "shared-1", false);
  store.add(folder, "exclusive-2", false);
  // The readme and the folder named shared-x stay, so the names alone do not decide what is
  // cleared.
  EXPECT_EQ(clear_lock_objects(layout).value(), 2u);
  EXPECT_EQ(lock_objects().size(), 2u);
}

TEST_F(LockTest, ABackupRunIsCountedReportsProgressAndRefusesARevokedDevice) {
  DeviceIdentity device{.device_id = device_a, .name = "Desk"};
  std::vector<std::string> phases;
  LockProgressSink sink = [&](const LockProgress& progress) {
    // Packs each report into one string, the phase, then a colon and the error if there is one,
    // then an exclamation mark if the run is finished, so a whole run can be compared as a list.
    phases.push_back(progress.phase + (progress.error ? ":" + *progress.error : "") + (progress.finished ? "!" : ""));
  };
  // Left set as if by an earlier cancelled run; the new run must reset it, or it would start out
  // cancelled.
  cloud_backup_cancel_requested() = true;
  std::uint32_t busy_inside = 0;
  auto ran = acquire_cloud_lock_and_run(store, key, device, sink, [&](const CloudLayout& l, const CloudLockHold&) {
    busy_inside = cloud_backup_busy_count();
    EXPECT_EQ(l.key_id(), key);
    return ErrorOr<void>{};
  }, clock);
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_EQ(busy_inside, 1u);
  EXPECT_EQ(cloud_backup_busy_count(), 0u);
  EXPECT_FALSE(cloud_backup_cancel_requested());
  EXPECT_EQ(phases, (std::vector<std::string>{"checking_remote", "completed!"}));
  EXPECT_EQ(read_meta_at_path(layout, key_folder_path(key))->at("created_by_name"), "Desk");

  CloudLayout setup = new_cloud_layout(store, key, clock);
  std::string revoked = resolve_cloud_folder(setup, revoked_folder_path(), true).value().value();
  // The name holds a vertical bar, which also separates the fields of the error text. The expected
  // message has a space in its place, so it still splits into three fields.
  store.add(revoked, "d-" + device_a, false, {}, 1, 1,
            CloudProps{{"revoked_by_name", "Old|Mac"}, {"revoked_at", "2024-01-01T00:00:00.000Z"}});
  phases.clear();
  bool body_ran = false;
  // This variant takes no progress sink, so the phases stay empty. The refusal comes back as the
  // result alone, before the body runs.
  auto refused = acquire_cloud_lock_and_run_2(store, key, device, [&](const CloudLayout&, const CloudLockHold&) {
    body_ran = true;
    return ErrorOr<void>{};
  }, clock);
  EXPECT_EQ(testkit::error_of(refused), "deviceRevoked::d-" + device_a + "|Old Mac|2024-01-01T00:00:00.000Z");
  EXPECT_FALSE(body_ran);
  EXPECT_TRUE(phases.empty());
  auto reported = acquire_cloud_lock_and_run(store, key, device, sink, [](const CloudLayout&, const CloudLockHold&) {
    return ErrorOr<void>{};
  }, clock);
  // With a sink, the same refusal is also reported as a finished, failed phase. The checks after
  // it show that a refused run leaves neither a lock object nor a raised busy count.
  EXPECT_EQ(phases.back(), "failed:" + testkit::error_of(reported).text() + "!");
  EXPECT_TRUE(lock_objects().empty());
  EXPECT_EQ(cloud_backup_busy_count(), 0u);
}

}  // namespace
