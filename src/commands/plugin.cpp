// Command bodies of the plugin registry, ZIP verification, installation and
// the extension points.

#include "core/dispatcher.hpp"
#include "plugin/extension_points.hpp"
#include "plugin/host.hpp"
#include "plugin/install.hpp"
#include "plugin/plugin_zip.hpp"
#include "plugin/registry.hpp"
#include "plugin/trusted_key.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Returns the path by value, so it stays usable after the host handle, which lives only for this
// one statement, is gone.
ErrorOr<std::filesystem::path> plugins_folder(const CommandCall& call) {
  return TRY(call.state<plugin::PluginHost>("plugins"))->plugins_folder;
}

// Scans the folder anew on each call. Starting from json::array() makes a folder without plugins
// answer [] and not null.
ErrorOr<json> list_plugins(const CommandCall& call) {
  json out = json::array();
  for (const plugin::PluginInfo& info : plugin::scan_plugins(TRY(plugins_folder(call)))) out.push_back(plain_json(to_json(info)));
  return out;
}

// The folder is looked up inside the call's arguments, so a missing host state ends the command
// before any plugin is changed.
ErrorOr<json> set_plugin_enabled(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("name"));
  auto enabled = TRY(call.arg<bool>("enabled"));
  TRY(plugin::set_plugin_enabled(TRY(plugins_folder(call)), name, enabled));
  return json(nullptr);
}

// The VerifiedZips state taken here is the one that cleanup and installation also receive, so the
// three commands must keep sharing one object.
ErrorOr<json> verify_plugin_zip(const CommandCall& call) {
  auto zip_path = TRY(call.arg<std::string>("zipPath"));
  auto verified = TRY(call.state<VerifiedZips>("verified"));
  // The corvane:: prefix is needed because ordinary name lookup would stop at this command, which
  // has the same name.
  return json(TRY(corvane::verify_plugin_zip(zip_path, *verified, trusted_plugin_public_key())));
}

// The cleanup itself reports no failure here: the answer is null unless the argument or the state
// is missing.
ErrorOr<json> cleanup_plugin_zip_temp(const CommandCall& call) {
  auto temp_dir = TRY(call.arg<std::string>("tempDir"));
  auto verified = TRY(call.state<VerifiedZips>("verified"));
  corvane::cleanup_plugin_zip_temp(temp_dir, *verified);
  return json(nullptr);
}

// Works from the source folder and the plugins folder alone; unlike install_plugin it takes no
// VerifiedZips.
ErrorOr<json> preview_plugin_install(const CommandCall& call) {
  auto source = TRY(call.arg<std::string>("sourceDir"));
  return plain_json(to_json(TRY(plugin::preview_plugin_install(TRY(plugins_folder(call)), source))));
}

// Collects the source, the folder and the verification state before the installation starts, so a
// missing one leaves the plugins folder untouched.
ErrorOr<json> install_plugin(const CommandCall& call) {
  auto source = TRY(call.arg<std::string>("sourceDir"));
  auto folder = TRY(plugins_folder(call));
  auto verified = TRY(call.state<VerifiedZips>("verified"));
  return plain_json(to_json(TRY(plugin::install_plugin(folder, source, *verified))));
}

ErrorOr<json> uninstall_plugin(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("name"));
  TRY(plugin::uninstall_plugin(TRY(plugins_folder(call)), name));
  return json(nullptr);
}

// The trusted key is handed over with each request, as it is for translations and settings below.
ErrorOr<json> get_plugin_panels(const CommandCall& call) {
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  json out = json::array();
  for (const plugin::PluginPanel& panel : plugin::get_plugin_panels(*host, trusted_plugin_public_key()))
    out.push_back(plain_json(to_json(panel)));
  return out;
}

// The library's answer is already json and is passed on without conversion.
ErrorOr<json> get_plugin_translations(const CommandCall& call) {
  auto lang = TRY(call.arg<std::string>("lang"));
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  return plugin::get_plugin_translations(*host, lang, trusted_plugin_public_key());
}

// configJson travels as text and is not parsed here; a refusal by the library becomes the
// command's error.
ErrorOr<json> configure_plugin_settings(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("pluginName"));
  auto config = TRY(call.arg<std::string>("configJson"));
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  TRY(plugin::configure_plugin_settings(*host, name, config, trusted_plugin_public_key()));
  return json(nullptr);
}

// Registers the commands under the names callers send, which here match the function names.
const CommandRegistration registration{{
    {"list_plugins", list_plugins},
    {"set_plugin_enabled", set_plugin_enabled},
    {"verify_plugin_zip", verify_plugin_zip},
    {"cleanup_plugin_zip_temp", cleanup_plugin_zip_temp},
    {"preview_plugin_install", preview_plugin_install},
    {"install_plugin", install_plugin},
    {"uninstall_plugin", uninstall_plugin},
    {"get_plugin_panels", get_plugin_panels},
    {"get_plugin_translations", get_plugin_translations},
    {"configure_plugin_settings", configure_plugin_settings},
}};

}  // namespace
}  // namespace corvane
