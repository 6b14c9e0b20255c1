#pragma once
// Paces the transfers of one cloud backup or restore across all of its
// workers: each worker charges the bytes of an object it moves and waits
// until the operation as a whole keeps to the allowed rate. Idle time earns
// no credit; a charge waits only for the reservations made before it.

#include "cloud_store/cloud_store.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane {

class TransferThrottle {
 public:
  // `bytes_per_second` of 0 means unlimited.
  TransferThrottle(std::uint64_t bytes_per_second, CloudClock& clock) : rate_(bytes_per_second), clock_(clock) {}
  TransferThrottle(const TransferThrottle&) = delete;
  TransferThrottle& operator=(const TransferThrottle&) = delete;

  std::uint64_t rate() const { return rate_; }
  // The end of the latest reservation; none before the first charge.
  std::optional<std::chrono::steady_clock::time_point> next_free() const;

 private:
  friend void throttle_take(TransferThrottle& throttle, std::uint64_t bytes);
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> next_free_;
  std::uint64_t rate_;
  CloudClock& clock_;
};

// A megabit is 2^20 bits, so a limit of 1 allows 131072 bytes a second.
inline constexpr std::uint64_t bytes_per_second_per_mbps = 131'072;

// Constructed in place: `TransferThrottle throttle = new_transfer_throttle(limit);`
TransferThrottle new_transfer_throttle(std::uint32_t limit_mbps, CloudClock& clock = system_cloud_clock());

// Blocks the calling thread for as long as the throttle requires; never fails.
void throttle_take(TransferThrottle& throttle, std::uint64_t bytes);

}  // namespace corvane
