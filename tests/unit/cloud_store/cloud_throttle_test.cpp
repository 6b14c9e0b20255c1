// Pacing of transfers on a hand-driven clock.

#include "cloud_memory_store.hpp"
#include "cloud_store/throttle.hpp"

#include <gtest/gtest.h>

using namespace corvane;
using namespace std::chrono_literals;
using testkit::FakeCloudClock;

namespace {

// Members are initialised in declaration order, so the clock must stay above the start time read
// from it.
struct ThrottleTest : ::testing::Test {
  FakeCloudClock clock;
  std::chrono::steady_clock::time_point start = clock.monotonic();
};

// A rate of 0 means no limit. Neither that nor a charge of zero bytes may leave a reservation for
// later charges to wait on.
TEST_F(ThrottleTest, NoLimitOrNoBytesNeverWaitsNorReserves) {
  TransferThrottle unlimited = new_transfer_throttle(0, clock);
  throttle_take(unlimited, 1'000'000);
  EXPECT_EQ(unlimited.next_free(), std::nullopt);
  TransferThrottle limited = new_transfer_throttle(1, clock);
  throttle_take(limited, 0);
  EXPECT_EQ(limited.next_free(), std::nullopt);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ThrottleTest, ChargesMadeTogetherWaitForTheReservationsBeforeThem) {
  // Three workers charge at one instant: sleeping does not move the clock.
  clock.advance_on_sleep = false;
  TransferThrottle throttle = new_transfer_throttle(1, clock);
  EXPECT_EQ(throttle.rate(), 131'072u);
  // Each charge costs one second at this rate. The first starts at once and reserves up to 1s, the
  // second sleeps 1s and the third 2s, leaving the next free time at 3s.
  for (int worker = 0; worker < 3; ++worker) throttle_take(throttle, 131'072);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(throttle.next_free(), start + 3s);
}

TEST_F(ThrottleTest, ReservationsFollowTheRateAndIdleTimeEarnsNothing) {
  TransferThrottle throttle = new_transfer_throttle(1, clock);
  throttle_take(throttle, 65'536);
  EXPECT_EQ(throttle.next_free(), start + 500ms);
  // The clock passes the 500ms reservation, so the next charge starts from now: 10s plus 1s. The
  // idle time is not saved up as credit.
  clock.advance(10s);
  throttle_take(throttle, 131'072);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(throttle.next_free(), start + 11s);

  TransferThrottle fastest = new_transfer_throttle(10'000, clock);
  EXPECT_EQ(fastest.rate(), 1'310'720'000u);
  auto now = clock.monotonic();
  throttle_take(fastest, 1'310'720'000);
  EXPECT_EQ(fastest.next_free(), now + 1s);
}

TEST_F(ThrottleTest, ConcurrentWorkersAreServedOneReservationEach) {
  clock.advance_on_sleep = false;
  TransferThrottle throttle = new_transfer_throttle(8, clock);
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { throttle_take(throttle, 1'048'576); });
  for (auto& worker : workers) worker.join();
  // Threads reach the throttle in any order, so the waits are sorted before comparing. Whoever
  // comes first does not sleep, which leaves seven waits of 1s to 7s for eight workers.
  auto sleeps = clock.sleeps();
  std::sort(sleeps.begin(), sleeps.end());
  std::vector<std::chrono::nanoseconds> expected;
  for (int i = 1; i < 8; ++i) expected.push_back(std::chrono::nanoseconds(i * 1'000'000'000LL));
  EXPECT_EQ(sleeps, expected);
  EXPECT_EQ(throttle.next_free(), start + 8s);
}

}  // namespace
