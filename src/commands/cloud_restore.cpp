// Command bodies of the cloud backups a user picks from: listing them,
// restoring one into a new folder, and deleting one.

#include "cloud_backup/backup_folders.hpp"
#include "cloud_backup/hub.hpp"
#include "cloud_backup/restore.hpp"
#include "core/dispatcher.hpp"
#include "core/keychain.hpp"
#include "core/settings.hpp"
#include "plugin/host.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/open_projects.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using namespace cloud_backup;

// Lets the user list the backups a plugin holds, restore one below a chosen parent folder, and
// delete one. Restoring and deleting both identify the backup by plugin name and manifest id. Each
// body only gathers arguments and state objects; the work and its errors come from the
// cloud_backup functions, and TRY passes those errors on to the page.
ErrorOr<json> list_cloud_backup_folders_command(const CommandCall& call) {
  auto plugin_name = TRY(call.arg<std::string>("pluginName"));
  auto plugins = TRY(call.state<plugin::PluginHost>("plugins"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  json out = json::array();
  // A failed listing returns here, before any entry is converted, so the page gets the full list
  // or an error and no partial answer.
  for (const CloudBackupEntry& entry : TRY(list_cloud_backup_folders(plugin_name, call.app(), *plugins, *keychain)))
    out.push_back(plain_json(to_json(entry)));
  return out;
}

ErrorOr<json> restore_project_from_plugin(const CommandCall& call) {
  // Bound into locals: a TRY failing inside the braced initializer would
  // skip the destructors of the members already built.
  auto plugin_name = TRY(call.arg<std::string>("pluginName"));
  auto manifest_id = TRY(call.arg<std::string>("manifestId"));
  auto dest_parent = TRY(call.arg<std::string>("destParentPath"));
  auto passphrase = TRY(call.arg<std::string>("passphrase"));
  // All four values are strings, so nothing but their order ties them to the right members.
  CloudRestoreRequest request{std::move(plugin_name), std::move(manifest_id), std::move(dest_parent),
                              std::move(passphrase)};
  auto client = TRY(call.state<ZarnClient>("client"));
  auto plugins = TRY(call.state<plugin::PluginHost>("plugins"));
  auto hub = TRY(call.state<CloudBackupHub>("hub"));
  auto keychain = TRY(call.state<Keychain>("keychain"));
  auto settings = TRY(call.state<Settings>("settings"));
  CloudRestoreServices services{call.app(), *client, *plugins, *hub, *keychain, *settings};
  return to_json_value(TRY(restore_project_from_cloud(request, services)));
}

ErrorOr<json> delete_cloud_backup_folder(const CommandCall& call) {
  auto plugin_name = TRY(call.arg<std::string>("pluginName"));
  auto manifest_id = TRY(call.arg<std::string>("manifestId"));
  auto plugins = TRY(call.state<plugin::PluginHost>("plugins"));
  // Unlike cloud_tree_delete_manifest, this body does not turn away a reference to "current",
  // which stands for the whole backup folder with every generation. The page has to ask for
  // confirmation with that in mind.
  TRY(delete_cloud_backup_locked(*plugins, call.app(), plugin_name, manifest_id));
  return json(nullptr);
}

const CommandRegistration registration{{
    {"list_cloud_backup_folders", list_cloud_backup_folders_command},
    {"restore_project_from_plugin", restore_project_from_plugin},
    {"delete_cloud_backup_folder", delete_cloud_backup_folder},
}};

}  // namespace
}  // namespace corvane
