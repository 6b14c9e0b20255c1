// now_ms and random_bytes of module "corvane".

#include "backup_key/backup_crypto.hpp"
#include "plugin/host_replies.hpp"

#include <algorithm>
#include <ctime>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;

// Bounds what one call can make the host allocate. A larger count is cut rather than refused: a
// guest asking for 5000 bytes gets 4096.
constexpr std::uint32_t max_random_bytes = 4096;

ErrorOr<void> now_ms(HostCall&, const wi::Values&, wi::Values& results) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Nanoseconds are cut, not rounded: 12 s and 3,999,999 ns give 12,003. A clock set before 1970
  // reads as 0, since a negative value would turn into a huge one in the unsigned conversion
  // below.
  std::int64_t ms = now.tv_sec < 0 ? 0 : static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  results[0] = wi::Value::Make(static_cast<std::uint64_t>(ms));
  return {};
}

ErrorOr<void> random_bytes(HostCall& call, const wi::Values& params, wi::Values& results) {
  // Comes first, so that a failure here ends the call before any random bytes are drawn.
  TRY(require_guest_memory(call));
  std::uint32_t count = std::min(param_u32(params, 0), max_random_bytes);
  Bytes bytes(count);
  TRY(fill_random(bytes));
  return reply_bytes(call, results, bytes);
}

const HostFunctionRegistration registration{HostPermission::OAuth,
                                            {
                                                {"now_ms", wi::FuncType({}, {host_i64}), now_ms},
                                                {"random_bytes", wi::FuncType({host_i32}, {host_i64}), random_bytes},
                                            }};

}  // namespace
}  // namespace corvane::plugin
