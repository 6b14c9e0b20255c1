/*
 * Builds the shared objects that commands later fetch from the app by type, and connects modules
 * to each other through hooks. Settings come first because the history recovery, the engine client
 * and the watcher are all given them or their path. The plugin host is made early for the preview
 * providers, and the keychain is settled before the plugin layer receives it. Two background
 * threads start last, and a failure to start one is the only error returned.
 */
#include "commands/app_setup.hpp"

#include "backup_key/backup_history.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_maintenance/orphans.hpp"
#include "core/keychain.hpp"
#include "core/settings.hpp"
#include "core/settings_migrations.hpp"
#include "core/startup_cleanup.hpp"
#include "plugin/host.hpp"
#include "plugin/host_services.hpp"
#include "plugin/plugin_zip.hpp"
#include "plugin/post_save_hooks.hpp"
#include "plugin/preview_providers.hpp"
#include "shell/tray_tooltip.hpp"
#include "versions/undo_journal.hpp"
#include "versions/viewing.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/history_deletion.hpp"
#include "zarn_client/hooks.hpp"
#include "zarn_client/watcher.hpp"


namespace corvane {
ErrorOr<void> run_app_setup(App& app) {
  const auto& data_dir = app.paths().data_dir;
  // The folder itself was resolved before the logger could be configured.
  auto settings = std::make_shared<Settings>(Settings::in_app_data(data_dir));
  // Must precede the recovery and the engine client below, which work from the same settings.
  run_settings_migrations(settings->path());

  auto plugins = plugin::make_plugin_host(data_dir);
  app.manage(plugins);
  app.manage(std::make_shared<VerifiedZips>());
  app.manage(std::make_shared<cloud_backup::CloudBackupHub>());
  app.manage(std::make_shared<cloud_maintenance::OrphanScanMemory>());
  // The recovery runs right here, on the calling thread; its result stays in the app's state.
  app.manage(std::make_shared<HistoryDeletionWarnings>(HistoryDeletionWarnings{recover_history_deletions(settings->path())}));

  // No engine beside the program is not fatal: every engine operation then
  // answers "zarnNotFound::…".
  app.manage(std::make_shared<ZarnClient>(find_zarn_executable(), settings));
  app.manage(settings);
  app.manage(std::make_shared<WatcherState>(app, settings));
  install_watcher_hooks();
  install_watch_check(app);
  // The headless runner brings a keychain that lives only as long as it does.
  if (!app.state<Keychain>()) app.manage<Keychain>(std::make_shared<SecretServiceKeychain>());
  // Fetched back from the app, so this is the runner's keychain where one was brought, else the
  // one just made.
  plugin::set_host_keychain(app.state<Keychain>());
  plugin::set_browser_opener(plugin::desktop_browser_opener(app.threads()));
  app.manage<PreviewPlugins>(std::make_shared<plugin::PluginPreviewProviders>(plugins));
  plugin::install_post_save_hooks();

  // Inside the lambda the call means the free function, not the hook member of the same name.
  engine_client_hooks().clear_undo_folder = [](const std::filesystem::path& data, const std::string& project) {
    clear_undo_folder(data, project);
  };
  install_tray_hooks();

  // The folder is copied in, and the stop token reaches both the pause and the loop's condition,
  // so the thread can end between folders or during a pause.
  TRY(app.threads().start("viewing clean-up", [root = data_dir / "viewing"](std::stop_token stop) {
    clean_expired_viewing_folders(
        root, viewing_max_age_seconds, viewing_pause_seconds,
        {.now = [] { return std::chrono::system_clock::now(); },
         .sleep = [stop](std::chrono::seconds pause) { pause_unless_stopped(stop, pause); },
         .keep_running = [stop] { return !stop.stop_requested(); }});
  }));
  TRY(app.threads().start("start-up clean-up", [data = data_dir](std::stop_token) { clean_leftover_temp_items(data); }));
  return {};
}

// The count is taken anew from the data folder whenever the hook is called.
void install_tray_hooks() {
  tray_hooks().count_unseen_backup_failures = [](const std::filesystem::path& data) {
    return static_cast<std::size_t>(count_unseen_backup_failures(data));
  };
}

}  // namespace corvane
