// Command bodies of the cloud transfer progress, the backup schedules and
// the last cloud save times.

#include "cloud_backup/hub.hpp"
#include "cloud_backup/last_saved.hpp"
#include "cloud_backup/schedules.hpp"
#include "core/dispatcher.hpp"
#include "core/keychain.hpp"
#include "core/settings.hpp"
#include "plugin/host.hpp"
#include "zarn_client/client_state.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using namespace cloud_backup;

// Answers the page's questions about running cloud transfers, backup schedules and last save
// times, and lets it set or clear a schedule. Each body pulls arguments and shared state objects
// out of the call, hands them to the cloud_backup functions and turns the result into JSON. TRY
// leaves a body at the first failure with that error, so a missing argument or state object stops
// the command before the real work starts. The table at the end ties the command names to the
// bodies.
ErrorOr<json> get_cloud_backup_progress(const CommandCall& call) {
  auto hub = TRY(call.state<CloudBackupHub>("hub"));
  json out = json::array();
  // When stored_progress yields nothing, the loop is skipped and the page gets an empty array
  // instead of an error.
  if (auto records = stored_progress(*hub))
    for (const CloudBackupProgress& record : *records) out.push_back(plain_json(to_json(record)));
  return out;
}

ErrorOr<json> get_cloud_backup_items(const CommandCall& call) {
  auto hub = TRY(call.state<CloudBackupHub>("hub"));
  json out = json::object();
  // The answer is an object keyed by plugin name, each value being the array of that plugin's
  // items. With no stored lists it stays an empty object.
  if (auto lists = stored_items(*hub))
    for (const auto& [plugin_name, items] : *lists) {
      json list = json::array();
      for (const CloudTransferItem& item : items) list.push_back(plain_json(to_json(item)));
      out[plugin_name] = std::move(list);
    }
  return out;
}

ErrorOr<json> set_cloud_backup_schedule(const CommandCall& call) {
  // Bound into locals first; see backup_project_to_plugin.
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto plugin_name = TRY(call.arg<std::string>("pluginName"));
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  auto interval = TRY(call.arg<std::uint32_t>("intervalMinutes"));
  auto locale = TRY(call.optional_arg<std::string>("recordingLocale"));
  // The values follow the member order of the request. The first three are all strings, so
  // swapping two of them would still compile and send, say, the passphrase as the plugin name.
  ScheduleRequest request{std::move(project_path), std::move(plugin_name), std::move(passphrase), interval,
                          std::move(locale)};
  auto client = TRY(call.state<ZarnClient>("client"));
  auto plugins = TRY(call.state<plugin::PluginHost>("plugins"));
  auto settings = TRY(call.state<Settings>("settings"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  auto view = TRY(register_cloud_backup_schedule(request, call.app(), *client, *plugins, *keychain, *settings));
  return plain_json(to_json(view));
}

ErrorOr<json> get_cloud_backup_schedule(const CommandCall& call) {
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto settings = TRY(call.state<Settings>("settings"));
  json out = json::array();
  for (const CloudScheduleView& view : list_cloud_backup_schedules(settings->path(), project_path))
    out.push_back(plain_json(to_json(view)));
  return out;
}

// The suffix keeps this body apart from the clear_cloud_backup_schedule it calls; the page uses
// the name without it.
ErrorOr<json> clear_cloud_backup_schedule_command(const CommandCall& call) {
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto plugin_name = TRY(call.arg<std::string>("pluginName"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto settings = TRY(call.state<Settings>("settings"));
  TRY(clear_cloud_backup_schedule(*client, settings->path(), project_path, plugin_name));
  return json(nullptr);
}

ErrorOr<json> get_cloud_last_saved(const CommandCall& call) {
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  json out = json::object();
  for (const auto& [plugin_name, at_ms] : load_cloud_last_saved(project_path)) out[plugin_name] = at_ms;
  return out;
}

// Nothing refers to this object by name: constructing it at static initialization is what hands
// over the table.
const CommandRegistration registration{{
    {"get_cloud_backup_progress", get_cloud_backup_progress},
    {"get_cloud_backup_items", get_cloud_backup_items},
    {"set_cloud_backup_schedule", set_cloud_backup_schedule},
    {"get_cloud_backup_schedule", get_cloud_backup_schedule},
    {"clear_cloud_backup_schedule", clear_cloud_backup_schedule_command},
    {"get_cloud_last_saved", get_cloud_last_saved},
}};

}  // namespace
}  // namespace corvane
