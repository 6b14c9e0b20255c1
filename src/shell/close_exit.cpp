#include "shell/close_exit.hpp"

#include "core/desktop_shell.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"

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
  if (!settings.close_behavior || settings.show_close_dialog) return CloseAction::AskPage;
  if (*settings.close_behavior == CloseBehavior::MinimizeToTray && settings.tray_enabled && tray_exists)
    return CloseAction::HideToTray;
  return CloseAction::Exit;
}

ErrorOr<CloseBehavior> parse_close_behavior(std::string_view text) {
  if (text == "minimize") return CloseBehavior::MinimizeToTray;
  if (text == "exit") return CloseBehavior::Exit;
  return fail(fmt::format("invalid close behavior: {}", text));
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

void request_app_exit(App& app) {
  auto shell = desktop_shell(app);
  if (cloud_backup_busy_count().load(std::memory_order_acquire) != 0) {
    if (shell) shell->show_main_window();
    app.emit("corvane://exit-during-backup", nullptr);
    return;
  }
  app.emit("corvane://exiting", nullptr);
  if (shell) shell->exit_application();
}

ErrorOr<void> resolve_close_dialog(App& app, std::string_view behavior, bool save_choice, bool show_next_time) {
  auto choice = TRY(parse_close_behavior(behavior));
  auto settings = app.state<Settings>();
  if (!settings) return fail("state not managed: settings");
  if (save_choice) TRY(store_close_behavior(settings->path(), choice));
  TRY(store_show_close_dialog(settings->path(), show_next_time));
  if (choice == CloseBehavior::MinimizeToTray && can_hide_to_tray(app))
    hide_main_window(app);
  else
    request_app_exit(app);
  return {};
}

void cancel_backup_and_exit(App& app, CancelTiming timing) {
  cloud_backup_cancel_requested().store(true, std::memory_order_release);
  auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  while (cloud_backup_busy_count().load(std::memory_order_acquire) != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(timing.poll);
  std::this_thread::sleep_for(timing.settle);
  app.emit("corvane://exiting", nullptr);
  if (auto shell = desktop_shell(app)) shell->exit_application();
}

}  // namespace corvane
