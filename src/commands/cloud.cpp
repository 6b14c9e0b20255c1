// Command bodies that list, connect, disconnect and inspect backup targets.

#include "cloud_store/cloud_remote.hpp"
#include "core/dispatcher.hpp"
#include "plugin/backup_target.hpp"
#include "plugin/call.hpp"
#include "plugin/host.hpp"
#include "plugin/oauth_loopback.hpp"
#include "plugin/ok_result.hpp"
#include "plugin/registry.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// What a command needs to work on one plugin. The shared pointer keeps the host alive while the
// command runs, and info is a snapshot from the lookup, not updated if the plugin changes
// afterwards.
struct Target {
  std::shared_ptr<plugin::PluginHost> host;
  std::string name;
  plugin::PluginInfo info;
};

// The usable backup target the call names; nothing else happens without it.
ErrorOr<Target> find_target(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("pluginName"));
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  auto info = plugin::find_plugin_by_name(host->plugins_folder, name);
  if (!info) return fail(codes::plugin_not_found, "backup target plugin not found");
  // The moves come last because the lookup above still reads both host and name.
  return Target{std::move(host), std::move(name), std::move(*info)};
}

ErrorOr<json> list_backup_target_plugins(const CommandCall& call) {
  auto host = TRY(call.state<plugin::PluginHost>("plugins"));
  auto plugins = plugin::scan_plugins(host->plugins_folder);
  // The scan returns plugins of every kind; this drops the others from the list in place.
  plugin::keep_backup_targets(plugins);
  json out = json::array();
  for (const plugin::PluginInfo& info : plugins) out.push_back(plain_json(to_json(info)));
  return out;
}

ErrorOr<json> authorize_backup_target_plugin(const CommandCall& call) {
  Target target = TRY(find_target(call));
  // The outcome is held instead of returned through TRY, so that the connection event below goes
  // out after a failure as well and listeners can look at the state again.
  auto authorized = plugin::authorize_plugin(*target.host, target.name, target.info.permissions);
  emit_cloud_connection_changed(call.app(), target.name);
  if (!authorized) return fail(authorized.error());
  return json(nullptr);
}

// Can fail at three points: preparing the plugin, calling its export, or the plugin's own reply
// reporting an error. The prepared plugin is held in a local because the call runs on its
// instance.
ErrorOr<void> deauthorize(plugin::PluginHost& host, const std::string& name) {
  plugin::PreparedPlugin loaded = TRY(plugin::prepare_backup_target(host, name));
  plugin::Bytes reply = TRY(plugin::call_plugin_export(*loaded.instance, "deauthorize"));
  return plugin::decode_ok_result(reply);
}

ErrorOr<json> deauthorize_backup_target_plugin(const CommandCall& call) {
  Target target = TRY(find_target(call));
  // Held back for the same reason as in authorization: the event is sent first, then the error is
  // answered.
  auto done = deauthorize(*target.host, target.name);
  emit_cloud_connection_changed(call.app(), target.name);
  if (!done) return fail(done.error());
  return json(nullptr);
}

// Asks the host with the permissions found at lookup, and answers just the one flag;
// get_backup_target_status calls the plugin's exports itself.
ErrorOr<json> is_backup_target_plugin_authorized(const CommandCall& call) {
  Target target = TRY(find_target(call));
  return json(TRY(plugin::plugin_is_authorized(*target.host, target.name, target.info.permissions)));
}

// The address of the connected account, or none whatever went wrong.
std::optional<std::string> account_email(plugin::PluginHost& host, const std::string& name) {
  // Prepares the plugin again, separately from the caller's instance. A failed preparation, a
  // failed call, an unreadable reply and a reply that is not ok all end as none, so a missing
  // address can't spoil the status.
  auto loaded = plugin::prepare_backup_target(host, name);
  if (!loaded) return std::nullopt;
  auto reply = plugin::call_plugin_export(*loaded->instance, "get_account_email");
  if (!reply) return std::nullopt;
  auto response = plugin::read_account_email_response(plugin::as_text(*reply));
  if (!response || !response->ok) return std::nullopt;
  return response->email;
}

// Only the authorization answer is essential: without it the command fails. The other two degrade
// instead, so a plugin that is authorized but fails both further calls still yields authorized
// true, configured false and a null address.
ErrorOr<json> get_backup_target_status(const CommandCall& call) {
  Target target = TRY(find_target(call));
  plugin::PreparedPlugin loaded = TRY(plugin::prepare_backup_target(*target.host, target.name));
  plugin::Bytes reply = TRY(plugin::call_plugin_export(*loaded.instance, "is_authorized"));
  auto authorized = plugin::read_authorized_wire(plugin::as_text(reply));
  if (!authorized) return fail_without_code(fmt::format("invalid is_authorized response: {}", authorized.error()));
  bool configured = false;
  // A failed call or an undecodable reply leaves this false.
  if (auto configured_reply = plugin::call_plugin_export(*loaded.instance, "is_configured"))
    configured = plugin::decode_configured_reply(*configured_reply).value_or(false);
  std::optional<std::string> email;
  // Skipped when not authorized, which saves preparing the plugin a second time.
  if (*authorized) email = account_email(*target.host, target.name);
  return json{{"authorized", *authorized}, {"configured", configured}, {"account_email", email ? json(*email) : json(nullptr)}};
}

// Takes no plugin name: it acts on the process's one sign-in wait, whichever plugin began it, and
// answers null.
ErrorOr<json> cancel_backup_target_authorization(const CommandCall&) {
  plugin::cancel_oauth_wait();
  return json(nullptr);
}

ErrorOr<json> is_backup_target_authorizing(const CommandCall&) { return json(plugin::oauth_authorizing()); }

// Built at program start like any namespace-level object, which is how these handlers become known
// without being called from elsewhere.
const CommandRegistration registration{{
    {"list_backup_target_plugins", list_backup_target_plugins},
    {"authorize_backup_target_plugin", authorize_backup_target_plugin},
    {"deauthorize_backup_target_plugin", deauthorize_backup_target_plugin},
    {"is_backup_target_plugin_authorized", is_backup_target_plugin_authorized},
    {"get_backup_target_status", get_backup_target_status},
    {"cancel_backup_target_authorization", cancel_backup_target_authorization},
    {"is_backup_target_authorizing", is_backup_target_authorizing},
}};

}  // namespace
}  // namespace corvane
