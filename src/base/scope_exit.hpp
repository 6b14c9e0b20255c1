#pragma once

#include <utility>

namespace corvane::base {

// Runs its clean-up when the scope that holds it is left, on every early
// return alike; `release()` once the work has succeeded keeps what was made.
template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F cleanup) : cleanup_(std::move(cleanup)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) cleanup_();
  }
  void release() { armed_ = false; }

 private:
  F cleanup_;
  bool armed_ = true;
};

}  // namespace corvane::base
