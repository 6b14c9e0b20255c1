/*
 * Coalesces tray refreshes through two flags under one mutex. A request that finds running clear
 * sets it and starts a pass loop; one that finds it set only sets again and returns. The loop
 * clears running once a pass ends with again unset, which also wakes the waiters.
 */
#include "commands/tray_refresh.hpp"

#include "core/log.hpp"
#include "zarn_client/hooks.hpp"

#include <condition_variable>
#include <mutex>

namespace corvane {
namespace {

struct TrayRefreshes {
  std::mutex mutex;
  std::condition_variable settled;
  bool running = false;
  bool again = false;
};

// Never destroyed: a pass may still be running when quitting gives up on it.
TrayRefreshes& refreshes() {
  static auto* state = new TrayRefreshes;
  return *state;
}

void refresh_once(App& app, const std::function<void(App&)>& refresh) {
  try {
    refresh(app);
  } catch (const std::exception& e) {
    log::warn("corvane::commands::tray", "the tray could not be refreshed: {}", e.what());
  }
}

void run_passes(App& app, std::function<void(App&)> refresh) {
  auto& state = refreshes();
  for (;;) {
    // The hook runs without the mutex held, so requests can still be recorded during a pass.
    refresh_once(app, refresh);
    std::lock_guard lock(state.mutex);
    // Testing again and clearing running under one lock leaves no gap in which a request is
    // recorded but never served. Three requests during one pass cost one more pass.
    if (!state.again) {
      state.running = false;
      state.settled.notify_all();
      return;
    }
    state.again = false;
  }
}

}  // namespace

void request_tray_refresh(App& app) {
  auto refresh = engine_client_hooks().refresh_tray;
  if (!refresh) return;
  auto& state = refreshes();
  {
    std::lock_guard lock(state.mutex);
    if (state.running) {
      state.again = true;
      return;
    }
    state.running = true;
  }
  auto started = app.threads().start("tray refresh", [&app, refresh](std::stop_token) { run_passes(app, refresh); });
  if (started) return;
  if (has_code(started.error(), codes::quitting)) {
    // The tray goes with the process.
    std::lock_guard lock(state.mutex);
    // No loop will run to clear running, so it is cleared here; otherwise a waiter would block
    // forever.
    state.running = state.again = false;
    state.settled.notify_all();
    return;
  }
  log::warn("corvane::commands::tray", "{}: refreshing in place", started.error());
  run_passes(app, std::move(refresh));
}

void wait_for_tray_refreshes() {
  auto& state = refreshes();
  std::unique_lock lock(state.mutex);
  state.settled.wait(lock, [&] { return !state.running; });
}

}  // namespace corvane
