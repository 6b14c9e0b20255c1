/*
 * Lays the bytes of successive transfers end to end on one shared timeline and sleeps a caller
 * until its own slot begins.
 */
#include "cloud_store/throttle.hpp"

#include <cmath>

namespace corvane {

TransferThrottle new_transfer_throttle(std::uint32_t limit_mbps, CloudClock& clock) {
  return TransferThrottle(std::uint64_t{limit_mbps} * bytes_per_second_per_mbps, clock);
}

std::optional<std::chrono::steady_clock::time_point> TransferThrottle::next_free() const {
  std::lock_guard lock(mutex_);
  return next_free_;
}

void throttle_take(TransferThrottle& throttle, std::uint64_t bytes) {
  auto now = throttle.clock_.monotonic();
  if (bytes == 0 || throttle.rate_ == 0) return;
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(throttle.mutex_);
    auto start = throttle.next_free_ && *throttle.next_free_ > now ? *throttle.next_free_ : now;
    // At a limit of 1, 262144 bytes take 2 s: the first caller goes at once, a second at that
    // moment sleeps 2 s.
    double seconds = static_cast<double>(bytes) / static_cast<double>(throttle.rate_);
    auto duration = std::chrono::nanoseconds(std::llround(seconds * 1e9));
    throttle.next_free_ = start + duration;
    wait = start - now;
  }
  // The mutex is free again here, so others can reserve meanwhile.
  if (wait > std::chrono::nanoseconds::zero()) throttle.clock_.sleep_for(wait);
}

}  // namespace corvane
