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

#include <nlohmann/json.hpp>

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

// What holds quitting back: the work whose cut would lose a run (a cloud
// backup, a local archive backup or restore).
struct RunningWork {
  bool cloud_backup = false;
  bool local_backup = false;
  bool local_restore = false;
  bool any() const { return cloud_backup || local_backup || local_restore; }
};
RunningWork running_work();
// The payload of "corvane://exit-during-backup": {"runs": [...]}, the names
// of the running kinds ("cloud_backup", "local_backup", "local_restore").
nlohmann::json running_work_json(const RunningWork& work);

// Quits, or, while such work runs, shows the main window and asks the page.
void request_app_exit(App& app);
ErrorOr<void> resolve_close_dialog(App& app, std::string_view behavior, bool save_choice, bool show_next_time);

struct CancelTiming {
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds settle{500};
};
// Asks the running backups, local runs and save points to stop, waits for
// them (at most the deadline), settles, then ends the process even if one
// still runs. The orderly end of every quit that asks nobody: "Cancel and
// quit", and the session's SIGTERM or the terminal's SIGINT.
void cancel_backup_and_exit(App& app, CancelTiming timing = {});
// The same quit for SIGTERM and SIGINT, which logs that it began once the
// work under way has been asked to stop.
void quit_on_signal(App& app, CancelTiming timing = {});

}  // namespace corvane
