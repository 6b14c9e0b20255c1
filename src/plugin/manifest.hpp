#pragma once
// The plugin manifest `plugin.toml`: its records, the strict reader and the
// checks that every use of a plugin repeats (name, host version).

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

struct PackageSection {
  std::string name;
  std::string version;
  std::string entry;
  std::vector<std::string> extension_points;
  std::vector<std::string> supported_extensions;
  std::optional<std::string> display_name;
  std::uint32_t abi = 1;
  bool folder_props = false;
  std::optional<std::string> min_host_version;
};

struct PermissionsSection {
  bool read_fragments = false;
  bool cloud_storage = false;
  bool network = false;
  std::string filesystem = "none";  // only "read" and "read_write" grant access
  bool crypto = false;
  bool oauth = false;
  std::vector<std::string> allowed_hosts;
};

struct PluginSettingField {
  std::string key;
  std::string label_ja;
  std::string label_en;
  std::string description_ja;
  std::string description_en;
  std::string input_type = "text";
  std::string placeholder_ja;
  std::string placeholder_en;
  bool required = false;
};

struct PluginSettingsSection {
  std::vector<PluginSettingField> fields;
};

struct PluginToml {
  PackageSection package;
  PermissionsSection permissions;
  PluginSettingsSection settings;
};

inline constexpr std::string_view manifest_file_name = "plugin.toml";

// Parses the document; the error is the reader's description alone (for
// example "missing field `name`").
ErrorOr<PluginToml> parse_plugin_toml(std::string_view text);

// plugin.toml of the folder. Errors: "plugin.toml not readable: {}",
// "invalid plugin.toml: {}", and the name's refusal: the name becomes a
// path component wherever the manifest is used, so it is checked here.
ErrorOr<PluginToml> read_plugin_manifest(const std::filesystem::path& plugin_folder);
// The same checks on bytes already read ("plugin.toml not readable: …" only
// for bytes that are not UTF-8).
ErrorOr<PluginToml> plugin_manifest_from_bytes(std::span<const std::uint8_t> bytes);

// "plugin name must not be empty" or "invalid plugin name". A ":" is refused
// too: keychain accounts are "<plugin>:<key>" and must not collide; so is a
// name longer than one file-name component may be.
inline constexpr std::size_t max_plugin_name_bytes = 255;
ErrorOr<void> validate_plugin_name(std::string_view name);

// "invalidPluginVersion::{}" or "pluginRequiresNewerHost::{name}|{required}|{host}".
ErrorOr<void> check_min_host_version(const PluginToml& manifest);

}  // namespace corvane::plugin
