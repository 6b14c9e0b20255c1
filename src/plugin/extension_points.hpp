#pragma once
// How installed plugins take part beyond backup targets: panels,
// translations, post-save hooks, settings, and the preview and comparison
// providers. Every call reads the plugins folder and the manifest again,
// verifies the installed files and uses a fresh instance.

#include "core/error.hpp"
#include "plugin/host.hpp"
#include "plugin/registry.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::plugin {

struct PluginPanel {
  std::string name;
  std::string html;
};

nlohmann::ordered_json to_json(const PluginPanel& panel);

struct PostSaveHookOutcome {
  std::string plugin;
  std::optional<std::string> error;
};

// Plugins that fail are logged and left out; never fails as a whole.
std::vector<PluginPanel> get_plugin_panels(PluginHost& host, std::string_view public_key);

// The members of every translation plugin's object, a later plugin's value
// replacing an earlier one; keys in ascending order.
nlohmann::json get_plugin_translations(PluginHost& host, std::string_view lang, std::string_view public_key);

// One outcome per hook plugin, in name order; the project's engine data is
// visible to plugins that may read fragments.
std::vector<PostSaveHookOutcome> run_post_save_hooks(PluginHost& host, const std::optional<std::filesystem::path>& project,
                                                     std::string_view public_key);

// Checks the values against the declared fields, then hands the text, as
// received, to the plugin's `configure`.
ErrorOr<void> configure_plugin_settings(PluginHost& host, std::string_view plugin_name, std::string_view config_json,
                                        std::string_view public_key);

// The first usable plugin of the point whose supported extensions hold the
// extension (ASCII case ignored).
std::optional<PluginInfo> find_provider_plugin(PluginHost& host, std::string_view point, std::string_view extension);

}  // namespace corvane::plugin
