/*
 * Remembers loaded plugins, one record per folder, and tells by file metadata whether a record
 * still matches the disk. The identity taken from the folder is what find compares; put replaces
 * an older record. The mutex covers only the map: records are shared and constant, so one already
 * handed out stays valid after its replacement.
 */
#include "plugin/loaded_plugins.hpp"

#include <sys/stat.h>

namespace corvane::plugin {

namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

std::optional<InstalledPluginIdentity> installed_plugin_identity(const std::filesystem::path& plugin_folder) {
  static constexpr const char* names[] = {"plugin.toml", "main.wasm", "signature.sig"};
  InstalledPluginIdentity identity;
  for (std::size_t index = 0; index < identity.size(); ++index) {
    struct stat status;
    // stat follows links, so a linked file is identified by its target.
    if (::stat((plugin_folder / names[index]).c_str(), &status) != 0) return std::nullopt;
    identity[index] = InstalledFileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                            static_cast<std::uint64_t>(status.st_ino),
                                            static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                                            nanoseconds(status.st_ctim)};
  }
  return identity;
}

std::shared_ptr<const LoadedPlugin> LoadedPlugins::find(const std::filesystem::path& plugin_folder,
                                                        const InstalledPluginIdentity& identity) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(plugin_folder);
  // A record with another identity counts as a miss but stays in the map until put overwrites it.
  if (found == entries_.end() || found->second->identity != identity) return nullptr;
  return found->second;
}

void LoadedPlugins::put(const std::filesystem::path& plugin_folder, std::shared_ptr<const LoadedPlugin> loaded) {
  std::lock_guard lock(mutex_);
  entries_[plugin_folder] = std::move(loaded);
}

}  // namespace corvane::plugin
