#pragma once
// The one road from a plugin's name to a running instance, which every user
// of a plugin takes: read the manifest, build the WASI context, read and
// verify the installed files once, compile (or reuse) exactly those bytes,
// instantiate with the permitted imports.

#include "core/error.hpp"
#include "plugin/host.hpp"
#include "plugin/instance.hpp"
#include "plugin/manifest.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane::plugin {

struct PreparedPlugin {
  PluginToml manifest;
  std::unique_ptr<PluginInstance> instance;
};

// `project` is given only by calls about one project (the post-save hook),
// which may then see the project's engine data read-only. `public_key` is
// the trusted key's base64 text.
ErrorOr<PreparedPlugin> prepare_plugin_instance(PluginHost& host, std::string_view name,
                                                const std::optional<std::filesystem::path>& project,
                                                std::string_view public_key);

}  // namespace corvane::plugin
