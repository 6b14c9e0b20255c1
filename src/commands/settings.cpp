// Command bodies of the application and project setting commands.

#include "core/dispatcher.hpp"
#include "core/project_settings.hpp"
#include "core/settings.hpp"
#include "core/settings_accessors.hpp"
#include "zarn_client/client_state.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Reads the path from the shared Settings state and returns it by value, so it outlives the handle
// used to fetch it.
ErrorOr<std::filesystem::path> settings_json(const CommandCall& call) {
  return TRY(call.state<Settings>("settings"))->path();
}

// The common end of the setters that answer null. Callers pass lambdas that capture their locals
// by reference, so the change must not be kept beyond this call.
template <typename Change>
ErrorOr<json> change_to_null(const CommandCall& call, Change&& change) {
  TRY(change_app_settings(TRY(settings_json(call)), std::forward<Change>(change)));
  return json(nullptr);
}

// Load-modify-save of a registered project's settings under its operation lock.
template <typename Change>
ErrorOr<std::string> change_project(const CommandCall& call, const std::string& project_path, Change&& change) {
  // The lookup refuses a path that is not an open project, so no settings file is written for it.
  // From there on the registered path is used, not the caller's spelling. The lock stays held
  // until the function returns and so covers the load, the change and the save.
  auto client = TRY(call.state<ZarnClient>("client"));
  auto project = TRY(lookup_open_project(*client, project_path));
  auto lock = TRY(lock_project(project.handle));
  TRY(modify_project_settings(project_settings_path(project.path), std::forward<Change>(change)));
  return project.path;
}

// Null means that no active project is recorded.
ErrorOr<json> get_active_project(const CommandCall& call) {
  auto value = load_app_settings(TRY(settings_json(call))).last_active_project_path;
  return value ? json(*value) : json(nullptr);
}

// The path is stored as sent; nothing here checks that the project is open.
ErrorOr<json> set_active_project(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  return change_to_null(call, [&](SettingsFile& s) { s.last_active_project_path = path; });
}

// Reads the file straight from the given path, without the lookup or the lock that the setter
// uses. Null means the project has no choice of its own, which differs from false.
ErrorOr<json> get_auto_savepoint_enabled(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto value = load_project_settings(project_settings_path(path)).auto_savepoint;
  return value ? json(*value) : json(nullptr);
}

ErrorOr<json> set_auto_savepoint_enabled(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto enabled = TRY(call.arg<bool>("enabled"));
  TRY(change_project(call, path, [&](ProjectSettingsFile& file) { file.auto_savepoint = enabled; }));
  // Sent after change_project has returned, so the file is saved and the lock released when
  // listeners read it. The payload is the path as the caller wrote it.
  call.app().emit("corvane://project-settings-updated", json(path));
  return json(nullptr);
}

// Normalized on reading as well as on writing, so a value put into the file by other means still
// comes out in the accepted form.
ErrorOr<json> get_auto_savepoint_interval_minutes(const CommandCall& call) {
  return json(normalize_interval_minutes(load_app_settings(TRY(settings_json(call))).auto_savepoint_interval_minutes));
}

ErrorOr<json> set_auto_savepoint_interval_minutes(const CommandCall& call) {
  auto minutes = TRY(call.arg<std::uint32_t>("minutes"));
  auto file = TRY(settings_json(call));
  TRY(change_app_settings(file, [&](SettingsFile& s) { s.auto_savepoint_interval_minutes = normalize_interval_minutes(minutes); }));
  // Reads the file back, so the caller learns the interval now in force, which may differ from the
  // one it sent.
  return json(normalize_interval_minutes(load_app_settings(file).auto_savepoint_interval_minutes));
}

ErrorOr<json> get_auto_savepoint_on_backup(const CommandCall& call) {
  return json(load_app_settings(TRY(settings_json(call))).auto_savepoint_on_backup);
}

ErrorOr<json> set_auto_savepoint_on_backup(const CommandCall& call) {
  auto enabled = TRY(call.arg<bool>("enabled"));
  return change_to_null(call, [&](SettingsFile& s) { s.auto_savepoint_on_backup = enabled; });
}

// An application-wide choice: it comes from the settings file, not from a project's.
ErrorOr<json> get_require_savepoint_note(const CommandCall& call) {
  return json(load_app_settings(TRY(settings_json(call))).require_savepoint_note);
}

ErrorOr<json> set_require_savepoint_note(const CommandCall& call) {
  auto required = TRY(call.arg<bool>("required"));
  return change_to_null(call, [&](SettingsFile& s) { s.require_savepoint_note = required; });
}

// Goes through the accessor rather than the raw field, and the setter answers through the same
// one, so both report the list alike.
ErrorOr<json> get_excluded_patterns(const CommandCall& call) {
  return json(load_excluded_patterns(TRY(settings_json(call))));
}

// The client and the path are fetched before the write, so a missing state fails the command with
// the file unchanged.
ErrorOr<json> set_excluded_patterns(const CommandCall& call) {
  auto patterns = normalize_string_list(TRY(call.arg<std::vector<std::string>>("patterns")));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto file = TRY(settings_json(call));
  TRY(change_app_settings(file, [&](SettingsFile& s) { s.excluded_patterns = patterns; }));
  // Must follow the save: a scan asked for earlier could still run with the old patterns.
  request_full_scan_all(*client);
  return json(load_excluded_patterns(file));
}

// Needs no settings file, so it answers the same whatever the user has stored.
ErrorOr<json> get_default_excluded_patterns(const CommandCall&) { return json(default_excluded_patterns()); }

ErrorOr<json> get_project_excluded_patterns(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  return json(project_excluded_patterns(project_settings_path(path)));
}

// Does the steps of change_project itself, because it also needs the project's handle and must
// read the list back under the same lock.
ErrorOr<json> set_project_excluded_patterns(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto patterns = normalize_string_list(TRY(call.arg<std::vector<std::string>>("patterns")));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto project = TRY(lookup_open_project(*client, path));
  // Declared outside the block so the list survives the release of the lock.
  std::vector<std::string> stored;
  {
    auto lock = TRY(lock_project(project.handle));
    auto file = project_settings_path(project.path);
    TRY(modify_project_settings(file, [&](ProjectSettingsFile& settings) { settings.excluded_patterns = patterns; }));
    // Read before the lock is released, so the answer is this call's result and not that of a
    // later change.
    stored = project_excluded_patterns(file);
  }
  // Set once the patterns are saved, so a scan that sees the flag finds the new list in the file.
  project.handle->needs_full_scan.store(true);
  call.app().emit("corvane://project-settings-updated", json(path));
  return json(stored);
}

ErrorOr<json> get_cloud_backup_generations(const CommandCall& call) {
  return json(load_cloud_backup_generations(TRY(settings_json(call))));
}

ErrorOr<json> set_cloud_backup_generations(const CommandCall& call) {
  auto count = TRY(call.arg<std::uint32_t>("count"));
  // Caps the count at 30 with no lower bound: 45 is stored as 30, 7 stays 7 and 0 stays 0.
  return change_to_null(call, [&](SettingsFile& s) { s.cloud_backup_generations = std::min<std::uint32_t>(count, 30); });
}

// The answer spells its key limit_mbps, while the setter reads limitMbps, so the object cannot be
// sent back as it is.
ErrorOr<json> get_cloud_transfer_limits(const CommandCall& call) {
  auto limits = load_cloud_transfer_limits(TRY(settings_json(call)));
  return json{{"concurrency", limits.concurrency}, {"limit_mbps", limits.limit_mbps}};
}

ErrorOr<json> set_cloud_transfer_limits(const CommandCall& call) {
  auto concurrency = TRY(call.arg<std::uint32_t>("concurrency"));
  auto limit = TRY(call.arg<std::uint32_t>("limitMbps"));
  // The two limits are normalized together and saved in one change, so the file does not hold a
  // new value of one beside an old value of the other.
  auto limits = normalize_transfer_limits(concurrency, limit);
  return change_to_null(call, [&](SettingsFile& s) {
    s.cloud_transfer_concurrency = limits.concurrency;
    s.cloud_transfer_limit_mbps = limits.limit_mbps;
  });
}

// A command can be called only under a name listed here, so a new getter or setter needs its own
// entry.
const CommandRegistration registration{{
    {"get_active_project", get_active_project},
    {"set_active_project", set_active_project},
    {"get_auto_savepoint_enabled", get_auto_savepoint_enabled},
    {"set_auto_savepoint_enabled", set_auto_savepoint_enabled},
    {"get_auto_savepoint_interval_minutes", get_auto_savepoint_interval_minutes},
    {"set_auto_savepoint_interval_minutes", set_auto_savepoint_interval_minutes},
    {"get_auto_savepoint_on_backup", get_auto_savepoint_on_backup},
    {"set_auto_savepoint_on_backup", set_auto_savepoint_on_backup},
    {"get_require_savepoint_note", get_require_savepoint_note},
    {"set_require_savepoint_note", set_require_savepoint_note},
    {"get_excluded_patterns", get_excluded_patterns},
    {"set_excluded_patterns", set_excluded_patterns},
    {"get_default_excluded_patterns", get_default_excluded_patterns},
    {"get_project_excluded_patterns", get_project_excluded_patterns},
    {"set_project_excluded_patterns", set_project_excluded_patterns},
    {"get_cloud_backup_generations", get_cloud_backup_generations},
    {"set_cloud_backup_generations", set_cloud_backup_generations},
    {"get_cloud_transfer_limits", get_cloud_transfer_limits},
    {"set_cloud_transfer_limits", set_cloud_transfer_limits},
}};

}  // namespace
}  // namespace corvane
