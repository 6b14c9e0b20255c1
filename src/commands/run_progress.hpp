#pragma once
// The counts of a long run (a save point, a local backup or restore) for the
// page, as one event: the first and the last count, and the others at most
// ten times a second, one at a time whichever thread counts.

#include "core/app.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

class RunProgressEvents {
 public:
  // Each event is `about` with "done" and "total" added.
  RunProgressEvents(const App& app, std::string_view event, nlohmann::json about)
      : app_(app), event_(event), about_(std::move(about)) {}

  void operator()(std::uint64_t done, std::uint64_t total);

 private:
  const App& app_;
  std::string event_;
  nlohmann::json about_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  bool told_ = false;
};

}  // namespace corvane
