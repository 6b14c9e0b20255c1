/*
 * Names the installed plugin that serves a file type, and runs a plugin's export on an input. A
 * call either prepares the plugin the usual way or links it without permissions, then sends bytes
 * and returns the reply as text. The instance dies with the call, so no plugin memory carries
 * over.
 */
#include "plugin/preview_providers.hpp"

#include "plugin/call.hpp"
#include "plugin/extension_points.hpp"
#include "plugin/prepare.hpp"
#include "plugin/trusted_key.hpp"
#include "plugin/wasi.hpp"

namespace corvane::plugin {
namespace {

// The same road as every other use, but linked with no permission at all:
// no data folder and no host functions.
ErrorOr<std::unique_ptr<PluginInstance>> instance_without_permissions(PluginHost& host, std::string_view name) {
  auto loaded = TRY(load_installed_plugin(host, name, trusted_plugin_public_key()));
  PermissionsSection none;
  // The context and the instance options get the same empty set, so change them together.
  WasiContext wasi = TRY(build_plugin_wasi_context(host.plugins_folder / name, none, std::nullopt));
  return instantiate_plugin(*loaded->module, std::move(wasi), InstanceOptions{.plugin_name = std::string(name), .permissions = none});
}

}  // namespace

std::optional<std::string> PluginPreviewProviders::find_provider(std::string_view point, std::string_view extension) {
  auto found = find_provider_plugin(*host_, point, extension);
  if (!found) return std::nullopt;
  return found->name;
}

ErrorOr<std::string> PluginPreviewProviders::call(std::string_view plugin, bool no_permissions,
                                                  std::string_view export_name, std::string_view input) {
  // Both branches fill this; a failure in either returns its error before the export runs.
  std::unique_ptr<PluginInstance> instance;
  if (no_permissions) {
    instance = TRY(instance_without_permissions(*host_, plugin));
  } else {
    instance = TRY(prepare_plugin_instance(*host_, plugin, std::nullopt, trusted_plugin_public_key())).instance;
  }
  Bytes reply = TRY(call_plugin_bytes(*instance, export_name, as_bytes(input)));
  return std::string(as_text(reply));
}

}  // namespace corvane::plugin
