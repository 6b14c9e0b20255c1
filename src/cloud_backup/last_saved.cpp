/*
 * Writes the current time for one backup target into an open project's settings, and reads the
 * stored times back without taking the project lock.
 */
#include "cloud_backup/last_saved.hpp"

#include "cloud_backup/hub.hpp"
#include "core/project_settings.hpp"
#include "zarn_client/client_state.hpp"

namespace corvane::cloud_backup {

ErrorOr<void> record_cloud_last_saved(ZarnClient& client, std::string_view project_path, std::string_view plugin_name) {
  ProjectRef project = TRY(lookup_open_project(client, project_path));
  ProjectLock lock = TRY(lock_project(project.handle));
  // Read with the lock held, so that time spent getting the lock is included.
  std::uint64_t now_ms = unix_now_ms();
  return modify_project_settings(project_settings_path(project.path), [&](ProjectSettingsFile& file) {
    file.cloud_last_saved[std::string(plugin_name)] = now_ms;
  });
}

std::map<std::string, std::uint64_t> load_cloud_last_saved(const std::filesystem::path& project) {
  return load_project_settings(project_settings_path(project)).cloud_last_saved;
}

}  // namespace corvane::cloud_backup
