/*
 * Finds the installed plugins that take part at an extension point and runs the matching export of
 * each, or, for providers, only picks the plugin by file extension. The helpers for panels,
 * translations and hooks return one plugin's failure as an error; the loops over the participants
 * log or record it and go on, so a broken plugin does not stop the others. Settings concern a
 * single plugin instead, and the first failed check ends the call before that plugin is loaded.
 */
#include "plugin/extension_points.hpp"

#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "plugin/call.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/ok_result.hpp"
#include "plugin/prepare.hpp"

#include <algorithm>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;
using nlohmann::json;

constexpr std::string_view log_target = "corvane::commands::plugin";

// The matches are copied into a vector of their own, so the result does not depend on the scan,
// which ends with this function.
std::vector<PluginInfo> participants(PluginHost& host, std::string_view point) {
  std::vector<PluginInfo> out;
  auto all = scan_plugins(host.plugins_folder);
  for (const PluginInfo& info : filter_plugins_by_point(all, point)) out.push_back(info);
  return out;
}

ErrorOr<std::string> render_panel(PluginHost& host, const std::string& name, std::string_view public_key) {
  auto prepared = TRY(prepare_plugin_instance(host, name, std::nullopt, public_key));
  Bytes reply = TRY(call_plugin_export(*prepared.instance, "render_panel"));
  std::string html(as_text(reply));
  // Checked before the text leaves, because nlohmann's default dump throws on a string that is not
  // valid UTF-8, and to_json puts this one into a JSON object.
  if (!base::is_valid_utf8(html)) return fail_without_code("panel HTML is not valid UTF-8: invalid utf-8 sequence");
  return html;
}

ErrorOr<json> translations_of(PluginHost& host, const std::string& name, std::string_view lang,
                              std::string_view public_key) {
  auto prepared = TRY(prepare_plugin_instance(host, name, std::nullopt, public_key));
  // The language goes in as raw bytes, not as a JSON string: for "de" the plugin gets two bytes
  // without quotes. The reply may be any JSON value here; get_plugin_translations insists on an
  // object.
  Bytes reply = TRY(call_plugin_bytes(*prepared.instance, "get_translations", as_bytes(lang)));
  auto translations = corvane::json::parse_plain(as_text(reply));
  if (!translations) return fail_without_code(fmt::format("invalid translation JSON: {}", translations.error()));
  return std::move(*translations);
}

// Calls the interpreter directly, because the helpers of the call convention expect an export that
// returns an i64, while this one takes and returns nothing. The project is given when the instance
// is prepared, not as an argument.
ErrorOr<void> call_on_save_point(PluginHost& host, const std::string& name,
                                 const std::optional<std::filesystem::path>& project, std::string_view public_key) {
  auto prepared = TRY(prepare_plugin_instance(host, name, project, public_key));
  PluginInstance& plugin = *prepared.instance;
  auto function = plugin.function_export("on_save_point");
  if (!function) return fail_without_code("plugin does not export on_save_point(): failed to find function export `on_save_point`");
  if (auto mismatch = type_mismatch(function->type(), {}, {}))
    return fail_without_code(fmt::format("plugin does not export on_save_point(): {}", *mismatch));
  wi::Thread thread(plugin.store());
  wi::Values results;
  wi::Trap::Ptr trap;
  if (wabt::Failed(function->Call(thread, {}, results, &trap)))
    return fail_without_code(fmt::format("plugin execution failed: {}", trap_text(trap)));
  return {};
}

// Works in two passes: the first judges the values that were given, the second looks for required
// fields that were not. With a required field `token`, {"token": "  "} fails in the first pass and
// {} in the second, both as a missing setting. An undeclared key is therefore reported before an
// absent required one, and a blank value is refused only for a required field.
ErrorOr<void> check_settings(const PluginSettingsSection& settings, std::string_view config_json) {
  auto parsed = corvane::json::parse_plain(config_json);
  if (!parsed) return fail_without_code(fmt::format("invalid plugin settings JSON: {}", parsed.error()));
  const json& config = *parsed;
  if (!config.is_object()) return fail_without_code("plugin settings must be a JSON object");
  auto field_of = [&](const std::string& key) -> const PluginSettingField* {
    auto it = std::find_if(settings.fields.begin(), settings.fields.end(),
                           [&](const PluginSettingField& f) { return f.key == key; });
    return it == settings.fields.end() ? nullptr : &*it;
  };
  // nlohmann's object keeps its members in ascending key order.
  for (const auto& [key, value] : config.items()) {
    const PluginSettingField* field = field_of(key);
    if (!field) return fail(codes::unknown_plugin_setting, fmt::format("plugin does not declare setting {}", key));
    // Null and numbers are refused here too. The test must come before get_ref below, which throws
    // when the value is not a string.
    if (!value.is_string()) return fail(codes::invalid_plugin_setting, fmt::format("setting {} must be a string", key));
    if (field->required && base::trim_white_space(value.get_ref<const std::string&>()).empty())
      return fail(codes::missing_plugin_setting, fmt::format("setting {} is required", key));
  }
  for (const PluginSettingField& field : settings.fields)
    if (field.required && !config.contains(field.key))
      return fail(codes::missing_plugin_setting, fmt::format("setting {} is required", field.key));
  return {};
}

// Changes only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The ordered type keeps `name` ahead of `html`; the plain json type would sort `html` first.
nlohmann::ordered_json to_json(const PluginPanel& panel) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = panel.name;
  out["html"] = panel.html;
  return out;
}

std::vector<PluginPanel> get_plugin_panels(PluginHost& host, std::string_view public_key) {
  std::vector<PluginPanel> out;
  for (const PluginInfo& info : participants(host, "UIPanel")) {
    auto html = render_panel(host, info.name, public_key);
    if (!html) {
      log::error(log_target, "[plugin:{}] UIPanel failed: {}", info.name, html.error());
      continue;
    }
    out.push_back(PluginPanel{info.name, std::move(*html)});
  }
  return out;
}

json get_plugin_translations(PluginHost& host, std::string_view lang, std::string_view public_key) {
  json out = json::object();
  for (const PluginInfo& info : participants(host, "Translation")) {
    auto texts = translations_of(host, info.name, lang, public_key);
    if (!texts) {
      log::error(log_target, "[plugin:{}] Translation failed: {}", info.name, texts.error());
      continue;
    }
    // Tested before the merge because items() also walks arrays, whose positions would then turn
    // into keys such as "0" and "1".
    if (!texts->is_object()) {
      log::error(log_target, "[plugin:{}] Translation must return a JSON object", info.name);
      continue;
    }
    // The merge is shallow: if two plugins both return an object under `menu`, the later object
    // replaces the earlier one whole, and members found only in the earlier one are lost.
    for (auto& [key, value] : texts->items()) out[key] = std::move(value);
  }
  return out;
}

std::vector<PostSaveHookOutcome> run_post_save_hooks(PluginHost& host, const std::optional<std::filesystem::path>& project,
                                                     std::string_view public_key) {
  std::vector<PostSaveHookOutcome> out;
  for (const PluginInfo& info : participants(host, "PostSaveHook")) {
    auto called = call_on_save_point(host, info.name, project, public_key);
    // A failed hook still gets its entry, with the error's text; an empty `error` means the export
    // ran to its end.
    out.push_back(PostSaveHookOutcome{info.name, called ? std::nullopt : std::optional<std::string>(called.error().text())});
  }
  return out;
}

ErrorOr<void> configure_plugin_settings(PluginHost& host, std::string_view plugin_name, std::string_view config_json,
                                        std::string_view public_key) {
  auto plugins = scan_plugins(host.plugins_folder);
  // An installed plugin that is not usable gives the same error as an unknown name.
  auto found = std::find_if(plugins.begin(), plugins.end(),
                            [&](const PluginInfo& info) { return info.name == plugin_name && info.usable(); });
  if (found == plugins.end()) return fail(codes::plugin_not_found, "enabled plugin not found");
  PluginToml manifest = TRY(read_plugin_manifest(host.plugins_folder / found->name));
  if (manifest.settings.fields.empty())
    return fail(codes::plugin_has_no_settings, "this plugin does not declare configurable settings");
  // Done before the instance is prepared, so refused values never reach plugin code.
  TRY(check_settings(manifest.settings, config_json));
  auto prepared = TRY(prepare_plugin_instance(host, found->name, std::nullopt, public_key));
  Bytes reply = TRY(call_plugin_bytes(*prepared.instance, "configure", as_bytes(config_json)));
  return decode_ok_result(reply);
}

std::optional<PluginInfo> find_provider_plugin(PluginHost& host, std::string_view point, std::string_view extension) {
  std::string wanted = lower_ascii(extension);
  // The loop keeps the returned vector alive and nothing reads it after the match, so the entry
  // can be moved out.
  for (PluginInfo& info : participants(host, point))
    if (plugin_supports_extension(host.plugins_folder, info.name, wanted)) return std::move(info);
  return std::nullopt;
}

}  // namespace corvane::plugin
