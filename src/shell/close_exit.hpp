#pragma once
// What closing the main window, quitting and the close dialog do. Quitting
// is refused while a cloud backup runs; the page then offers to keep it going
// or to cancel it and quit. Once the main loop has ended, the process gives
// the commands still under way a few seconds (`quit_patience`).

#include "cloud_store/cloud_lock.hpp"
#include "core/app.hpp"
#include "core/error.hpp"
#include "core/settings_file.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class CloseAction { AskPage, HideToTray, Exit };

// Ask while no behaviour is stored or the dialog is on; hide only when the
// tray is enabled and really exists (a hidden window with no tray could
// never come back); otherwise quit.
CloseAction main_window_close_action(const SettingsFile& settings, bool tray_exists);

// "minimize" or "exit"; anything else (the stored form too) fails with
// "invalid close behavior: {}".
ErrorOr<CloseBehavior> parse_close_behavior(std::string_view text);

// "exit", "minimize", or none when unset.
std::optional<std::string> close_behavior_name(std::optional<CloseBehavior> behavior);

// tray_enabled read afresh, and a tray that exists.
bool can_hide_to_tray(App& app);

void on_main_window_close_requested(App& app);
void request_app_exit(App& app);
ErrorOr<void> resolve_close_dialog(App& app, std::string_view behavior, bool save_choice, bool show_next_time);

struct CancelTiming {
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds settle{500};
};
// Sets the cancel flag, waits for the running backups to stop (at most the
// deadline), settles, then ends the process even if one is still counted.
void cancel_backup_and_exit(App& app, CancelTiming timing = {});

}  // namespace corvane
