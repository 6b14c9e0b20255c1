/*
 * Puts a plugin from a source folder into the plugins folder, and takes it out again. An install
 * first compares the source with the record of the verified ZIP, then checks the name, host
 * version, version floor and that the module compiles. Only after that does it clear the old
 * files, copy the new ones and record the floor, so a refused plugin leaves the installed one
 * untouched. The preview runs the manifest checks alone, without the comparison or the
 * compilation.
 */
#include "plugin/install.hpp"

#include "base/sha256_hex.hpp"
#include "plugin/files.hpp"
#include "plugin/runtime.hpp"
#include "plugin/signature.hpp"
#include "plugin/version.hpp"
#include "plugin/version_floors.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace corvane::plugin {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> not_verified() {
  return fail(codes::plugin_not_verified, "only an official signed plugin ZIP can be installed");
}

// The folder still holds exactly the three files that were verified;
// answers the module's bytes.
ErrorOr<Bytes> check_still_verified(const fs::path& source_dir, const VerifiedZips& verified) {
  std::error_code ec;
  // The record is looked up by the resolved path, so different spellings of one folder lead to the
  // same record.
  fs::path canonical = fs::canonical(source_dir, ec);
  if (ec) return not_verified();
  auto record = verified.find(canonical);
  if (!record) return not_verified();

  std::vector<std::string> names;
  fs::directory_iterator it(canonical, ec);
  if (ec) return not_verified();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return not_verified();
    std::error_code type_ec;
    // is_regular_file follows links, so it takes the separate is_symlink test to turn away a link
    // that points to a regular file.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec) || type_ec) return not_verified();
    names.push_back(it->path().filename().string());
  }
  // A failed increment makes the iterator equal to the end iterator, so the loop stops without
  // reaching its own check and the error shows up only here.
  if (ec) return not_verified();
  // Directory order is unspecified, hence the sort before comparing with the alphabetical list. An
  // extra file fails the comparison just as a missing one does.
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{"main.wasm", "plugin.toml", "signature.sig"}) return not_verified();

  auto plugin_toml = read_file(canonical / "plugin.toml");
  auto main_wasm = read_file(canonical / "main.wasm");
  auto signature = read_file(canonical / "signature.sig");
  if (!plugin_toml || !main_wasm || !signature) return not_verified();
  if (base::sha256_hex(*plugin_toml) != record->plugin_toml_sha256 || base::sha256_hex(*main_wasm) != record->main_wasm_sha256 ||
      as_text(*signature) != record->signature_text)
    return not_verified();
  // Hands back the bytes that were hashed, so the compile check works on exactly those and not on
  // a second read of the file.
  return std::move(*main_wasm);
}

// What every use would refuse is refused before it is installed: the module
// goes through the same compilation as at load.
ErrorOr<void> check_module_loads(std::span<const std::uint8_t> main_wasm) {
  if (auto compiled = compile_module(main_wasm); !compiled) return fail(codes::plugin_module_refused, compiled.error().text());
  return {};
}

// Clears the destination for the new files. Everything but the plugin's
// data goes; a link at the destination is removed as a link.
ErrorOr<void> clear_destination(const fs::path& destination) {
  std::error_code ec;
  auto status = fs::symlink_status(destination, ec);
  if (ec || !fs::exists(status)) return {};
  auto removal_failed = [](const std::error_code& why) {
    return fail_without_code(fmt::format("failed to remove existing plugin: {}", why.message()));
  };
  // The status describes the link itself, so without this branch a link to a folder would fail the
  // directory test below instead of being replaced.
  if (fs::is_symlink(status)) {
    if (!fs::remove(destination, ec)) return removal_failed(ec);
    return {};
  }
  if (!fs::is_directory(status)) return removal_failed(std::make_error_code(std::errc::not_a_directory));
  fs::directory_iterator it(destination, ec);
  if (ec) return removal_failed(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return removal_failed(ec);
    // Skipped by name, whatever kind of entry it is, and at the top level only. The destination
    // folder therefore stays, and the new files are copied in beside the data.
    if (it->path().filename() == plugin_data_folder_name) continue;
    fs::remove_all(it->path(), ec);
    if (ec) return removal_failed(ec);
  }
  if (ec) return removal_failed(ec);
  return {};
}

}  // namespace

ErrorOr<PluginInfo> preview_plugin_install(const fs::path& plugins_folder, const fs::path& source_dir) {
  // The same manifest checks as in install_plugin, but with the host version before the name, so a
  // manifest failing both gets a different error here than there.
  PluginToml manifest = TRY(read_plugin_manifest(source_dir));
  TRY(check_min_host_version(manifest));
  TRY(validate_plugin_name(manifest.package.name));
  TRY(check_version_floor(plugins_folder, manifest));
  return info_from_manifest(manifest);
}

ErrorOr<PluginInfo> install_plugin(const fs::path& plugins_folder, const fs::path& source_dir,
                                   const VerifiedZips& verified) {
  Bytes main_wasm = TRY(check_still_verified(source_dir, verified));
  PluginToml manifest = TRY(read_plugin_manifest(source_dir));
  const std::string& name = manifest.package.name;
  TRY(validate_plugin_name(name));
  TRY(check_min_host_version(manifest));
  TRY(check_version_floor(plugins_folder, manifest));
  TRY(check_module_loads(main_wasm));
  Version version = *parse_version(manifest.package.version);

  fs::path destination = plugins_folder / name;
  // The first step that changes the disk, so anything that can refuse the plugin belongs above it.
  // If the copy fails afterwards, the old program files are already gone and only the data entry
  // remains of them.
  TRY(clear_destination(destination));
  if (auto copied = copy_folder_recursive(source_dir, destination); !copied)
    return fail_without_code(fmt::format("failed to copy plugin files: {}", copied.error()));
  // Follows the copy, so an installation that failed to copy does not raise the floor.
  record_version_floor(plugins_folder, name, canonical_text(version));

  // The answer is what a scan finds on disk, not the manifest read earlier. The entry can be moved
  // out because the scanned list is a temporary of this loop.
  for (PluginInfo& info : scan_plugins(plugins_folder))
    if (info.name == name) return std::move(info);
  return fail_without_code("installed but not found afterwards");
}

ErrorOr<void> uninstall_plugin(const fs::path& plugins_folder, std::string_view name) {
  // The name becomes part of a path that is deleted with everything below it, so it is validated
  // before it is joined.
  TRY(validate_plugin_name(name));
  fs::path folder = plugins_folder / name;
  std::error_code ec;
  // A plugin that is not there counts as removed, so uninstalling twice succeeds.
  if (!fs::is_directory(folder, ec)) return {};
  // remove_all never follows links: a link here, or inside the plugin's
  // data, goes as a link and its target stays.
  fs::remove_all(folder, ec);
  if (ec) return fail_without_code(ec.message());
  return {};
}

ErrorOr<void> copy_folder_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // An existing folder is no error here, which an update relies on when clear_destination has left
  // the folder in place for its data.
  fs::create_directories(destination, ec);
  if (ec) return fail_without_code(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail_without_code(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_without_code(ec.message());
    fs::path target = destination / it->path().filename();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      TRY(copy_folder_recursive(it->path(), target));
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail_without_code(ec.message());
    }
  }
  if (ec) return fail_without_code(ec.message());
  return {};
}

}  // namespace corvane::plugin
