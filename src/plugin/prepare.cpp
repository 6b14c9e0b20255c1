#include "plugin/prepare.hpp"

#include "plugin/plugin_zip.hpp"
#include "plugin/wasi.hpp"

namespace corvane::plugin {

std::shared_ptr<PluginHost> make_plugin_host(const std::filesystem::path& app_data_folder) {
  auto host = std::make_shared<PluginHost>(app_data_folder / "plugins");
  std::error_code ignored;
  std::filesystem::create_directories(host->plugins_folder, ignored);
  return host;
}

ErrorOr<PreparedPlugin> prepare_plugin_instance(PluginHost& host, std::string_view name,
                                                const std::optional<std::filesystem::path>& project,
                                                std::string_view public_key) {
  TRY(validate_plugin_name(name));
  std::filesystem::path folder = host.plugins_folder / name;
  PluginToml manifest = TRY(read_plugin_manifest(folder));
  WasiContext wasi = TRY(build_plugin_wasi_context(folder, manifest.permissions, project));
  VerifiedPluginFiles files = TRY(verify_installed_plugin(folder, manifest.package.entry, public_key));
  auto module = TRY(host.modules.get(folder / manifest.package.entry, files.main_wasm, files.main_wasm_sha256));
  auto instance = TRY(instantiate_plugin(*module, std::move(wasi),
                                         InstanceOptions{.plugin_name = std::string(name), .permissions = manifest.permissions}));
  return PreparedPlugin{std::move(manifest), std::move(instance)};
}

}  // namespace corvane::plugin
