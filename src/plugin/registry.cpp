/*
 * Builds the plugin list by reading the manifest in each sub-folder and looking for a marker that
 * switches the plugin off. A scan turns manifests into records; the filters and the lookup by name
 * keep those that are enabled and free of errors. The switch touches only the marker, so the next
 * scan picks it up. The JSON functions nest: a record's output includes its permissions and
 * settings.
 */
#include "plugin/registry.hpp"

#include "base/utf8.hpp"
#include "plugin/files.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

bool has_point(const PluginInfo& info, std::string_view point) {
  return std::find(info.extension_points.begin(), info.extension_points.end(), point) != info.extension_points.end();
}

// Presence is all that counts, not content or file type. A failed stat reads as no marker, so the
// plugin then shows as enabled.
bool marker_present(const fs::path& folder) {
  struct stat status;
  return ::stat((folder / disabled_marker_name).c_str(), &status) == 0;
}

// Leaves enabled at false and the extension points empty, so no filter by point picks it up; the
// folder name stands in for the one the manifest could not give.
PluginInfo unreadable_record(const std::string& folder_name, std::string error) {
  PluginInfo info;
  info.name = folder_name;
  info.display_name = folder_name;
  info.error = std::move(error);
  return info;
}

}  // namespace

PluginInfo info_from_manifest(const PluginToml& manifest) {
  const PackageSection& package = manifest.package;
  return PluginInfo{.name = package.name,
                    .display_name = package.display_name.value_or(package.name),
                    .version = package.version,
                    .extension_points = package.extension_points,
                    .permissions = manifest.permissions,
                    .enabled = true,
                    .error = std::nullopt,
                    .settings = manifest.settings};
}

ordered_json to_json(const PermissionsSection& permissions) {
  ordered_json out = ordered_json::object();
  out["read_fragments"] = permissions.read_fragments;
  out["cloud_storage"] = permissions.cloud_storage;
  out["network"] = permissions.network;
  out["filesystem"] = permissions.filesystem;
  out["crypto"] = permissions.crypto;
  out["oauth"] = permissions.oauth;
  out["allowed_hosts"] = permissions.allowed_hosts;
  return out;
}

ordered_json to_json(const PluginSettingsSection& settings) {
  ordered_json fields = ordered_json::array();
  for (const PluginSettingField& setting : settings.fields) {
    ordered_json field = ordered_json::object();
    field["key"] = setting.key;
    field["label_ja"] = setting.label_ja;
    field["label_en"] = setting.label_en;
    field["description_ja"] = setting.description_ja;
    field["description_en"] = setting.description_en;
    field["input_type"] = setting.input_type;
    field["placeholder_ja"] = setting.placeholder_ja;
    field["placeholder_en"] = setting.placeholder_en;
    field["required"] = setting.required;
    fields.push_back(std::move(field));
  }
  ordered_json out = ordered_json::object();
  out["fields"] = std::move(fields);
  return out;
}

ordered_json to_json(const PluginInfo& info) {
  ordered_json out = ordered_json::object();
  out["name"] = info.name;
  out["display_name"] = info.display_name;
  out["version"] = info.version;
  out["extension_points"] = info.extension_points;
  out["permissions"] = to_json(info.permissions);
  out["enabled"] = info.enabled;
  out["error"] = info.error ? ordered_json(*info.error) : ordered_json(nullptr);
  out["settings"] = to_json(info.settings);
  return out;
}

std::vector<PluginInfo> scan_plugins(const fs::path& plugins_folder) {
  std::vector<PluginInfo> out;
  std::error_code ec;
  fs::directory_iterator it(plugins_folder, ec);
  // A missing or unreadable folder gives an empty list, not an error.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string folder_name = base::lossy_utf8(it->path().filename().native());
    auto manifest = read_plugin_manifest(it->path());
    if (!manifest) {
      out.push_back(unreadable_record(folder_name, std::move(manifest).error().text()));
      continue;
    }
    PluginInfo info = info_from_manifest(*manifest);
    // One error per record: a backup target with abi 1 is marked outdated and its host version is
    // not checked, while one with abi 2, or a plugin without that point, goes on to that check.
    if (has_point(info, backup_target_point) && manifest->package.abi <= 1) {
      info.error = Error(codes::plugin_abi_outdated, manifest->package.name).text();
    } else if (auto host = check_min_host_version(*manifest); !host) {
      info.error = std::move(host).error().text();
    }
    // Set even when there is an error: the two are independent, and usable() looks at both.
    info.enabled = !marker_present(plugins_folder / folder_name);
    out.push_back(std::move(info));
  }
  // Byte order puts capitals first, so Zip comes before abc; equal names keep the order the
  // directory gave.
  std::stable_sort(out.begin(), out.end(), [](const PluginInfo& a, const PluginInfo& b) { return a.name < b.name; });
  return out;
}

// The references point into plugins, so that vector must outlive the result and stay unchanged
// meanwhile.
std::vector<std::reference_wrapper<const PluginInfo>> filter_plugins_by_point(const std::vector<PluginInfo>& plugins,
                                                                             std::string_view point) {
  std::vector<std::reference_wrapper<const PluginInfo>> out;
  for (const PluginInfo& info : plugins)
    if (info.usable() && has_point(info, point)) out.emplace_back(info);
  return out;
}

// Only the manifest's side is lower-cased, and only in ASCII: PDF there matches the argument pdf,
// but the argument PDF matches nothing. The disabled marker and the abi are not looked at.
bool plugin_supports_extension(const fs::path& plugins_folder, std::string_view name, std::string_view extension) {
  auto manifest = read_plugin_manifest(plugins_folder / name);
  if (!manifest) return false;
  for (std::string candidate : manifest->package.supported_extensions) {
    for (char& c : candidate)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (candidate == extension) return true;
  }
  return false;
}

void keep_backup_targets(std::vector<PluginInfo>& plugins) {
  std::erase_if(plugins, [](const PluginInfo& info) { return !info.usable() || !has_point(info, backup_target_point); });
}

// Matches the manifest's name, not the folder's, and finds only usable backup targets; for other
// plugins, even installed ones, the answer is none. Of duplicates, the first in sorted order wins.
std::optional<PluginInfo> find_plugin_by_name(const fs::path& plugins_folder, std::string_view name) {
  auto plugins = scan_plugins(plugins_folder);
  keep_backup_targets(plugins);
  for (PluginInfo& info : plugins)
    if (info.name == name) return std::move(info);
  return std::nullopt;
}

ErrorOr<void> set_plugin_enabled(const fs::path& plugins_folder, std::string_view name, bool enabled) {
  // The name becomes a folder in the path below, so it is checked first.
  TRY(validate_plugin_name(name));
  fs::path marker = plugins_folder / name / disabled_marker_name;
  if (enabled) {
    ::unlink(marker.c_str());  // a marker that is a folder stays: the plugin stays off
    return {};
  }
  if (auto written = write_file(marker, {}); !written) return fail_without_code(written.error().message());
  return {};
}

}  // namespace corvane::plugin
