#pragma once
// The managed state `plugins`: where plugins are installed, the cache of
// their compiled modules and what was verified of each installed plugin,
// shared by every command and worker.

#include "plugin/loaded_plugins.hpp"
#include "plugin/runtime.hpp"

#include <filesystem>
#include <memory>

namespace corvane::plugin {

struct PluginHost {
  explicit PluginHost(std::filesystem::path folder) : plugins_folder(std::move(folder)) {}

  std::filesystem::path plugins_folder;
  ModuleCache modules;
  LoadedPlugins loaded;
};

// The folder `plugins` of the application data folder, created when missing
// (a failure is ignored: the registry then lists nothing).
std::shared_ptr<PluginHost> make_plugin_host(const std::filesystem::path& app_data_folder);

}  // namespace corvane::plugin
