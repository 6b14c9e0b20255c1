/*
 * Decides under one lock whether a count is sent, with the run's own fields added, or dropped.
 */
#include "commands/run_progress.hpp"

namespace corvane {

void RunProgressEvents::operator()(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  // With a total of 0 every count is an edge.
  bool edge = !told_ || done >= total;
  if (!edge && now - last_ < std::chrono::milliseconds(100)) return;
  told_ = true;
  last_ = now;
  auto payload = about_;
  payload["done"] = done;
  payload["total"] = total;
  app_.emit(event_, payload);
}

}  // namespace corvane
