#pragma once
// The calls the engine client makes into parts of the application that are
// built elsewhere: the folder watcher, the push to an external server, the
// undo journal, the post-save plugin hooks and the tray. Each is empty, and
// so does nothing, until its owner installs it at start-up (the push, which
// is the client's own, is there from the start); this is the one place that
// lists them.

#include "core/app.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class ZarnClient;

struct EngineClientHooks {
  // Folder watcher: started on register, stopped on close.
  std::function<void(App&, const std::string& project)> start_folder_watcher;
  std::function<void(App&, const std::string& project)> stop_folder_watcher;
  // False while the project's watch may miss changes (or it has none): a
  // quick status rests on the reported paths, so it is not trusted then.
  std::function<bool(const std::string& project)> watch_is_whole;
  // Push of a new save point to a trusted external server; a warning text
  // when it failed. Runs while the save point still holds the operation lock.
  std::function<std::optional<std::string>(const ZarnClient&, const std::string& project)> push_after_commit;
  // Clearing the project's undo journal after a save point.
  std::function<void(const std::filesystem::path& data_dir, const std::string& project)> clear_undo_folder;
  // Post-save hooks of the enabled plugins; each failure is logged by the caller.
  struct HookFailure {
    std::string plugin;
    std::string error;
  };
  std::function<std::vector<HookFailure>(App&, const std::optional<std::string>& project)> run_post_save_hooks;
  // Refresh of the tray's recent save points.
  std::function<void(App&)> refresh_tray;
};

// The installed hooks; set them before the first command runs.
EngineClientHooks& engine_client_hooks();

}  // namespace corvane
