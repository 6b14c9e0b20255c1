#pragma once
// Every thread the application starts beside its main loop (command bodies,
// watchers, clean-ups, the tray's work) starts here, so that quitting can
// ask them to stop and wait for them, and a test can ask what still runs.
//
// Bodies receive the owner's stop token: long-lived ones end when it is
// asked to stop; a command body, which cannot be cut short, runs to its end.

#include "core/error.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace corvane {

class BackgroundThreads {
 public:
  using Body = std::move_only_function<void(std::stop_token)>;

  BackgroundThreads();
  // Asks every thread to stop and waits for all of them, however long.
  ~BackgroundThreads();
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  // Runs the body on a thread of its own, reported by `running` under the
  // name until it returns. Fails with "quitting::…" once `quit` began, and
  // with "failed to spawn thread: …" when the system gives no thread.
  ErrorOr<void> start(std::string name, Body body);

  // The names of the threads still running, in the order they started.
  std::vector<std::string> running() const;

  // From now on no thread starts; every running one is asked to stop, and
  // this waits until all have ended or the patience ran out. Returns the
  // names of those still running: they go on until the process ends.
  std::vector<std::string> quit(std::chrono::milliseconds patience);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// How long quitting waits for the threads still running before the process
// ends anyway (a command cannot be cut short; one may wait for a dialog
// that no longer comes).
inline constexpr std::chrono::milliseconds quit_patience{5000};

// Waits for the pause, or less when a stop is asked for; false when stopped.
bool pause_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds pause);

}  // namespace corvane
