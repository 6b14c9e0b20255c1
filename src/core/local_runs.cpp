/*
 * Keeps process-wide atomic counts of running work, per kind and in total, raised and lowered by a
 * scope object, beside the shared flag that asks runs to stop.
 */
#include "core/local_runs.hpp"

#include <array>

namespace corvane {
namespace {

std::array<std::atomic<std::uint32_t>, 2>& counts() {
  static std::array<std::atomic<std::uint32_t>, 2> running{};
  return running;
}

std::atomic<std::uint32_t>& total() {
  static std::atomic<std::uint32_t> running{0};
  return running;
}

std::size_t slot(LocalRunKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

LocalRunScope::LocalRunScope(LocalRunKind kind) : kind_(kind) {
  // fetch_add gives the count before the addition: the first run sees 0 and clears the flag, a
  // second one beside it sees 1 and leaves a pending request alone.
  if (total().fetch_add(1) == 0) local_run_cancel_requested().store(false, std::memory_order_release);
  counts()[slot(kind_)].fetch_add(1);
}

LocalRunScope::~LocalRunScope() {
  counts()[slot(kind_)].fetch_sub(1);
  total().fetch_sub(1, std::memory_order_release);
}

std::uint32_t local_runs_running(LocalRunKind kind) { return counts()[slot(kind)].load(std::memory_order_acquire); }

std::atomic<bool>& local_run_cancel_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace corvane
