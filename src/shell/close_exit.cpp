#include "shell/close_exit.hpp"

#include "core/desktop_shell.hpp"
#include "core/local_runs.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"
#include "zarn_client/savepoints.hpp"

#include <thread>

namespace corvane {
namespace {

SettingsFile current_settings(App& app) {
  auto settings = app.state<Settings>();
  return settings ? load_app_settings(settings->path()) : default_settings_file();
}

void hide_main_window(App& app) {
  if (auto shell = desktop_shell(app)) shell->hide_main_window();
}

}  // namespace

CloseAction main_window_close_action(const SettingsFile& settings, bool tray_exists) {
  // An unset behaviour asks even when the dialog is off, so the dereference below always has a
  // value.
  if (!settings.close_behavior || settings.show_close_dialog) return CloseAction::AskPage;
  // A stored MinimizeToTray with tray_enabled true but tray_exists false falls through to Exit.
  if (*settings.close_behavior == CloseBehavior::MinimizeToTray && settings.tray_enabled && tray_exists)
    return CloseAction::HideToTray;
  return CloseAction::Exit;
}

ErrorOr<CloseBehavior> parse_close_behavior(std::string_view text) {
  if (text == "minimize") return CloseBehavior::MinimizeToTray;
  if (text == "exit") return CloseBehavior::Exit;
  return fail_without_code(fmt::format("invalid close behavior: {}", text));
}

std::optional<std::string> close_behavior_name(std::optional<CloseBehavior> behavior) {
  if (!behavior) return std::nullopt;
  return *behavior == CloseBehavior::Exit ? "exit" : "minimize";
}

bool can_hide_to_tray(App& app) {
  auto shell = desktop_shell(app);
  return current_settings(app).tray_enabled && shell && shell->has_tray();
}

void on_main_window_close_requested(App& app) {
  auto shell = desktop_shell(app);
  // Without a shell the tray counts as absent, so a stored "minimize" takes the exit branch.
  switch (main_window_close_action(current_settings(app), shell && shell->has_tray())) {
    case CloseAction::AskPage:
      app.emit("corvane://close-requested", nullptr);
      return;
    case CloseAction::HideToTray:
      hide_main_window(app);
      return;
    case CloseAction::Exit:
      request_app_exit(app);
      return;
  }
}

RunningWork running_work() {
  return {.cloud_backup = cloud_backup_busy_count().load(std::memory_order_acquire) != 0,
          .local_backup = local_runs_running(LocalRunKind::backup) != 0,
          .local_restore = local_runs_running(LocalRunKind::restore) != 0};
}

nlohmann::json running_work_json(const RunningWork& work) {
  nlohmann::json runs = nlohmann::json::array();
  if (work.cloud_backup) runs.push_back("cloud_backup");
  if (work.local_backup) runs.push_back("local_backup");
  if (work.local_restore) runs.push_back("local_restore");
  // The inner pair makes this an object: cloud_backup and local_restore set give {"runs":
  // ["cloud_backup", "local_restore"]}.
  return {{"runs", std::move(runs)}};
}

void request_app_exit(App& app) {
  auto shell = desktop_shell(app);
  // Returns without quitting while work runs. The window may be hidden in the tray, so it is shown
  // before the page is asked.
  if (auto work = running_work(); work.any()) {
    if (shell) shell->show_main_window();
    app.emit("corvane://exit-during-backup", running_work_json(work));
    return;
  }
  app.emit("corvane://exiting", nullptr);
  if (shell) shell->exit_application();
}

ErrorOr<void> resolve_close_dialog(App& app, std::string_view behavior, bool save_choice, bool show_next_time) {
  // Parsed before anything is stored, so an unknown text leaves the settings untouched.
  auto choice = TRY(parse_close_behavior(behavior));
  auto settings = app.state<Settings>();
  if (!settings) return fail_without_code("state not managed: settings");
  if (save_choice) TRY(store_close_behavior(settings->path(), choice));
  TRY(store_show_close_dialog(settings->path(), show_next_time));
  // Minimizing without a usable tray becomes a quit request, which running work can still hold
  // back.
  if (choice == CloseBehavior::MinimizeToTray && can_hide_to_tray(app))
    hide_main_window(app);
  else
    request_app_exit(app);
  return {};
}

namespace {

// Asks every run under way to stop; the client, when there is one, for the
// wait that follows.
std::shared_ptr<ZarnClient> ask_work_to_stop(App& app) {
  cloud_backup_cancel_requested().store(true, std::memory_order_release);
  local_run_cancel_requested().store(true, std::memory_order_release);
  auto client = app.state<ZarnClient>();
  // A save point cut by the end of the process would leave its staged
  // paths to the next one; asked to stop, it takes them back itself.
  if (client) cancel_every_savepoint(*client);
  return client;
}

// Blocks the calling thread by sleeping, so a caller on the main loop would freeze the windows for
// the whole wait.
void wait_for_work_then_exit(App& app, const std::shared_ptr<ZarnClient>& client, CancelTiming timing) {
  auto still_running = [&] { return running_work().any() || (client && any_savepoint_in_progress(*client)); };
  // A steady clock keeps changes of the system time from stretching or cutting the wait. With the
  // defaults, work that never stops is given about 15 s plus the 0.5 s settle.
  auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (still_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(timing.poll);
  // Runs even when nothing was under way, so an idle quit also takes the settle time.
  std::this_thread::sleep_for(timing.settle);
  app.emit("corvane://exiting", nullptr);
  if (auto shell = desktop_shell(app)) shell->exit_application();
}

}  // namespace

// The argument is evaluated before the call, so the stop requests go out before the wait begins.
void cancel_backup_and_exit(App& app, CancelTiming timing) { wait_for_work_then_exit(app, ask_work_to_stop(app), timing); }

void quit_on_signal(App& app, CancelTiming timing) {
  auto client = ask_work_to_stop(app);
  log::warn("corvane", "quitting on a signal: the work under way is cancelled");
  wait_for_work_then_exit(app, client, timing);
}

}  // namespace corvane
