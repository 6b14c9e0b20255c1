#pragma once
// Local archive backups and restores under way. Quitting asks about them as
// it does about a cloud backup and, when the user chooses to quit anyway (or
// the session ends the process), asks them to stop; they look at the request
// between chunks, so a cut run ends soon and takes its temporary file or
// staging folder with it.

#include <atomic>
#include <cstdint>

namespace corvane {

enum class LocalRunKind : std::uint8_t { backup, restore };

// Counts one run for as long as it lives; the first run to start clears a
// cancel request left from before, so an old quit cannot cut a new run.
class LocalRunScope {
 public:
  explicit LocalRunScope(LocalRunKind kind);
  ~LocalRunScope();
  LocalRunScope(const LocalRunScope&) = delete;
  LocalRunScope& operator=(const LocalRunScope&) = delete;

 private:
  LocalRunKind kind_;
};

std::uint32_t local_runs_running(LocalRunKind kind);

// Set by quitting; read by the runs (acquire ordering).
std::atomic<bool>& local_run_cancel_requested();

}  // namespace corvane
