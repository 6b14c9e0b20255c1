/*
 * Builds the two functions that turn a plugin name into a plugin-backed store. One leaves
 * connecting to resolve_connected_target; the other looks the plugin up and checks its
 * authorization. Both capture the host by reference, so it must outlive the resolver and the
 * stores.
 */
#include "cloud_backup/upload_target.hpp"

#include "cloud_store/cloud_remote.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/host.hpp"
#include "plugin/registry.hpp"

namespace corvane::cloud_backup {

CloudTargetResolver manual_target_resolver(plugin::PluginHost& plugins) {
  return [&plugins](std::string_view plugin_name) -> ErrorOr<std::shared_ptr<CloudStore>> {
    auto info = TRY(resolve_connected_target(plugin_name, plugins));
    return std::make_shared<PluginCloudStore>(plugins, std::string(plugin_name), info.permissions);
  };
}

CloudTargetResolver scheduled_target_resolver(plugin::PluginHost& plugins) {
  return [&plugins](std::string_view plugin_name) -> ErrorOr<std::shared_ptr<CloudStore>> {
    auto info = plugin::find_plugin_by_name(plugins.plugins_folder, plugin_name);
    if (!info) return fail(codes::plugin_not_found, "scheduled backup plugin is unavailable");
    // An error of the check itself is passed on unchanged; only a plain "no" becomes
    // not_authorized.
    if (!TRY(plugin::plugin_is_authorized(plugins, plugin_name, info->permissions)))
      return fail(codes::not_authorized, "connect the cloud storage to resume scheduled backups");
    return std::make_shared<PluginCloudStore>(plugins, std::string(plugin_name), info->permissions);
  };
}

}  // namespace corvane::cloud_backup
