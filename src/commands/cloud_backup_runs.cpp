// Command bodies of the cloud backup runs: the manual backup and the run of
// the due schedules.

#include "cloud_backup/due_runs.hpp"
#include "cloud_backup/manual_backup.hpp"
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

// Starts cloud backups, either of one project to one plugin or of the schedules that are due. Both
// bodies read their arguments, fetch the state objects and bundle them with a target resolver and
// a clock for the function that does the run. They differ in the resolver, and the manual run also
// needs the hub, while the scheduled one is given unix_now_secs.
ErrorOr<json> backup_project_to_plugin(const CommandCall& call) {
  // Arguments are bound into locals: a TRY that fails inside a braced
  // initializer would skip the destructors of the members already built.
  auto locale = TRY(call.optional_arg<std::string>("recordingLocale"));
  auto project_path = TRY(call.arg<std::string>("projectPath"));
  auto plugin_name = TRY(call.arg<std::string>("pluginName"));
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  auto copy_index = TRY(call.optional_arg<std::uint32_t>("copyIndex"));
  auto interval = TRY(call.optional_arg<std::uint32_t>("scheduleIntervalMinutes"));
  // Members are filled by position, with the locale first. Project path, plugin name and
  // passphrase are all strings, and copy index and interval are both optional numbers, so a swap
  // within either group would compile unnoticed.
  ManualBackupRequest request{std::move(locale),     std::move(project_path), std::move(plugin_name),
                              std::move(passphrase), copy_index,              interval};
  auto client = TRY(call.state<ZarnClient>("client"));
  auto plugins = TRY(call.state<plugin::PluginHost>("plugins"));
  auto hub = TRY(call.state<CloudBackupHub>("hub"));
  auto settings = TRY(call.state<Settings>("settings"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  CloudBackupStates states{call.app(), *client,  *plugins, *hub, *keychain, *settings, manual_target_resolver(*plugins),
                           system_cloud_clock()};
  return plain_json(to_json(TRY(start_cloud_backup(request, states))));
}

ErrorOr<json> run_due_cloud_backups(const CommandCall& call) {
  auto recording_locale = TRY(call.optional_arg<std::string>("recordingLocale"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto plugins = TRY(call.state<plugin::PluginHost>("plugins"));
  auto settings = TRY(call.state<Settings>("settings"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  DueRunStates states{call.app(), *client, *keychain, *settings, scheduled_target_resolver(*plugins),
                      system_cloud_clock(), unix_now_secs};
  json out = json::array();
  // The run is not wrapped in TRY: once the states are fetched, the outcome of each backup travels
  // in its own result and one entry cannot turn the whole answer into an error. No results give an
  // empty array.
  for (const DueBackupResult& result : run_scheduled_cloud_backup(recording_locale, states))
    out.push_back(plain_json(to_json(result)));
  return out;
}

const CommandRegistration registration{{
    {"backup_project_to_plugin", backup_project_to_plugin},
    {"run_due_cloud_backups", run_due_cloud_backups},
}};

}  // namespace
}  // namespace corvane
