#pragma once
// What the host keeps of an installed plugin it has verified: the identity of
// each of its three files as they were read, the manifest parsed from those
// bytes and the module compiled from them. A later use that finds every file
// with the same identity runs the very bytes that were verified without
// reading or checking them again; any change to a file (a write moves its
// change time, which no one can set back; a replacement brings a new inode)
// sends the use down the full road of reading and verifying again.

#include "plugin/manifest.hpp"
#include "plugin/runtime.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::plugin {

struct InstalledFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const InstalledFileIdentity&) const = default;
};

// plugin.toml, main.wasm and signature.sig, in that order.
using InstalledPluginIdentity = std::array<InstalledFileIdentity, 3>;

// None when any of the three cannot be inspected.
std::optional<InstalledPluginIdentity> installed_plugin_identity(const std::filesystem::path& plugin_folder);

struct LoadedPlugin {
  InstalledPluginIdentity identity;
  PluginToml manifest;
  std::shared_ptr<const CompiledModule> module;
};

class LoadedPlugins {
 public:
  // The record of the folder when it was made from files of that identity.
  std::shared_ptr<const LoadedPlugin> find(const std::filesystem::path& plugin_folder,
                                           const InstalledPluginIdentity& identity) const;
  void put(const std::filesystem::path& plugin_folder, std::shared_ptr<const LoadedPlugin> loaded);

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const LoadedPlugin>> entries_;
};

}  // namespace corvane::plugin
