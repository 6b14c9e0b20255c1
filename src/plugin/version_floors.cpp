/*
 * Keeps a version floor for each plugin on disk and refuses a version that would go below it. The
 * check reads the stored map, takes the higher of the stored floor and the installed manifest's
 * version, and compares the wanted version with that; it writes nothing. Raising the stored floor
 * is a separate step, which a caller has to run for a version to still count once the plugin's
 * folder is gone. Both parse the texts first, so the order is that of Version and not of strings.
 */
#include "plugin/version_floors.hpp"

#include "core/atomic_json.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "plugin/version.hpp"

#include <mutex>
#include <optional>

namespace corvane::plugin {
namespace {

namespace fs = std::filesystem;

// Gives nothing both for a plugin without an entry and for an entry whose text does not parse, so
// callers see one case: no floor.
std::optional<Version> recorded_floor(const VersionFloors& floors, const std::string& name) {
  auto it = floors.find(name);
  if (it == floors.end()) return std::nullopt;
  return parse_version(it->second);
}

}  // namespace

ErrorOr<VersionFloors> VersionFloorsRecord::parse(std::string_view bytes) {
  return json::read_record(bytes, [](const json::Value& root) -> ErrorOr<VersionFloors> {
    if (root.node().kind != json::Kind::Object) return fail(root.invalid_type("a map"));
    VersionFloors floors;
    for (const auto& [key, node] : root.node().members) {
      if (node.kind != json::Kind::String) return fail_without_code(fmt::format("invalid type for `{}`: expected a string", key));
      floors[key] = node.text;
    }
    return floors;
  });
}

nlohmann::ordered_json VersionFloorsRecord::encode(const VersionFloors& floors) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, version] : floors) out[name] = version;
  return out;
}

fs::path version_floors_path(const fs::path& plugins_folder) { return plugins_folder / version_floors_file_name; }

VersionFloors read_version_floors(const fs::path& plugins_folder) {
  return load_json_or_default<VersionFloorsRecord>(version_floors_path(plugins_folder));
}

ErrorOr<void> check_version_floor(const fs::path& plugins_folder, const PluginToml& manifest) {
  const std::string& name = manifest.package.name;
  auto wanted = parse_version(manifest.package.version);
  if (!wanted) return fail(codes::invalid_plugin_version, manifest.package.version);

  std::optional<Version> floor = recorded_floor(read_version_floors(plugins_folder), name);
  if (auto installed = read_plugin_manifest(plugins_folder / name)) {
    auto installed_version = parse_version(installed->package.version);
    // With 1.2.0 recorded and 1.3.0 installed the floor becomes 1.3.0, so 1.2.5 is refused.
    if (installed_version && (!floor || *floor < *installed_version)) floor = std::move(installed_version);
  }
  // Strictly below: the floor version itself passes, so the same version can be installed again.
  if (floor && *wanted < *floor)
    return fail(codes::plugin_downgrade, fmt::format("{}|{}|{}", name, manifest.package.version, canonical_text(*floor)));
  return {};
}

void record_version_floor(const fs::path& plugins_folder, const std::string& name,
                          const std::string& canonical_version) {
  auto version = parse_version(canonical_version);
  if (!version) return;
  auto recorded = modify_json_file<VersionFloorsRecord>(version_floors_path(plugins_folder), [&](VersionFloors& floors) {
    auto current = recorded_floor(floors, name);
    // An equal or lower version leaves the entry as it is.
    if (!current || *current < *version) floors[name] = canonical_text(*version);
  });
  if (!recorded) log::error("corvane::plugin", "failed to record plugin version floor for {}: {}", name, recorded.error());
}

}  // namespace corvane::plugin
