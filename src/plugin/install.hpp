#pragma once
// Installing a plugin from a verified temporary folder, previewing it, and
// removing it. An installation over an installed plugin keeps the plugin's
// `data` entry: a backup target keeps its stored objects there.

#include "core/error.hpp"
#include "plugin/plugin_zip.hpp"
#include "plugin/registry.hpp"

#include <filesystem>
#include <string_view>

namespace corvane::plugin {

inline constexpr std::string_view plugin_data_folder_name = "data";

// The record the plugin would get; nothing is written.
ErrorOr<PluginInfo> preview_plugin_install(const std::filesystem::path& plugins_folder,
                                           const std::filesystem::path& source_dir);

ErrorOr<PluginInfo> install_plugin(const std::filesystem::path& plugins_folder, const std::filesystem::path& source_dir,
                                   const VerifiedZips& verified);

// Removes the plugin's folder with its data; its floor stays.
ErrorOr<void> uninstall_plugin(const std::filesystem::path& plugins_folder, std::string_view name);

// Copies contents and permissions; folders (links followed) recursively.
// The first error ends the copy.
ErrorOr<void> copy_folder_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace corvane::plugin
