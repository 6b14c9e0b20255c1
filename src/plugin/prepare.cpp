#include "plugin/prepare.hpp"

#include "plugin/module_shape.hpp"
#include "plugin/plugin_zip.hpp"
#include "plugin/wasi.hpp"

namespace corvane::plugin {

std::shared_ptr<PluginHost> make_plugin_host(const std::filesystem::path& app_data_folder) {
  auto host = std::make_shared<PluginHost>(app_data_folder / "plugins");
  std::error_code ignored;
  std::filesystem::create_directories(host->plugins_folder, ignored);
  return host;
}

ErrorOr<std::shared_ptr<const LoadedPlugin>> load_installed_plugin(PluginHost& host, std::string_view name,
                                                                  std::string_view public_key,
                                                                  const ManifestCheck& check) {
  TRY(validate_plugin_name(name));
  std::filesystem::path folder = host.plugins_folder / name;
  auto before = installed_plugin_identity(folder);
  if (before) {
    if (auto known = host.loaded.find(folder, *before)) {
      if (check) TRY(check(known->manifest));
      return known;
    }
  }
  // Read first on its own, so a broken or refused manifest reports as such
  // rather than as a signature failure.
  PluginToml first = TRY(read_plugin_manifest(folder));
  if (check) TRY(check(first));
  // A module too large to load is not read whole to find that out.
  if (auto too_large = before ? module_size_fault(before->at(1).size) : std::nullopt)
    return fail_without_code(module_failure_text(*too_large));
  VerifiedPluginFiles files = TRY(verify_installed_plugin(folder, first.package.entry, public_key));
  // Checked again now: the entry of the very bytes that were verified.
  PluginToml manifest = TRY(plugin_manifest_from_bytes(files.plugin_toml));
  if (manifest.package.entry != "main.wasm") return fail(plugin_signature_invalid);
  auto module = TRY(host.modules.get(folder / manifest.package.entry, files.main_wasm, files.main_wasm_sha256));
  auto loaded = std::make_shared<LoadedPlugin>(LoadedPlugin{before.value_or(InstalledPluginIdentity{}),
                                                            std::move(manifest), std::move(module)});
  // Kept only when nothing moved while the files were read: the identity
  // must be that of the bytes verified.
  if (before && installed_plugin_identity(folder) == before) host.loaded.put(folder, loaded);
  return std::shared_ptr<const LoadedPlugin>(std::move(loaded));
}

ErrorOr<PreparedPlugin> prepare_plugin_instance(PluginHost& host, std::string_view name,
                                                const std::optional<std::filesystem::path>& project,
                                                std::string_view public_key) {
  auto loaded = TRY(load_installed_plugin(host, name, public_key));
  std::filesystem::path folder = host.plugins_folder / name;
  WasiContext wasi = TRY(build_plugin_wasi_context(folder, loaded->manifest.permissions, project));
  auto instance = TRY(instantiate_plugin(*loaded->module, std::move(wasi),
                                         InstanceOptions{.plugin_name = std::string(name), .permissions = loaded->manifest.permissions}));
  return PreparedPlugin{loaded->manifest, std::move(instance)};
}

}  // namespace corvane::plugin
