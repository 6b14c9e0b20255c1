#pragma once
// The store a backup run uploads to, found by plugin name. A manual backup
// connects a target that is not signed in (which may run its sign-in); a
// scheduled one cannot ask the user and fails instead. Tests put other
// stores behind the same function.

#include "cloud_store/cloud_store.hpp"
#include "core/error.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace corvane::plugin {
class PluginHost;
}

namespace corvane::cloud_backup {

using CloudTargetResolver = std::function<ErrorOr<std::shared_ptr<CloudStore>>(std::string_view plugin_name)>;

// "pluginNotFound::backup target plugin not found", or the sign-in's error.
CloudTargetResolver manual_target_resolver(plugin::PluginHost& plugins);

// "pluginNotFound::scheduled backup plugin is unavailable",
// "notAuthorized::connect the cloud storage to resume scheduled backups", or
// the plugin call's error.
CloudTargetResolver scheduled_target_resolver(plugin::PluginHost& plugins);

}  // namespace corvane::cloud_backup
