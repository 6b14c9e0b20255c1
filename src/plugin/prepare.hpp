#pragma once
// The one road from a plugin's name to a running instance, which every user
// of a plugin takes: read the manifest, read and verify the installed files
// once, compile (or reuse) exactly those bytes, build the WASI context,
// instantiate with the permitted imports. What was verified is kept with the
// identity of the files it was read from, so a use of unchanged files skips
// straight to the instance.

#include "core/error.hpp"
#include "plugin/host.hpp"
#include "plugin/instance.hpp"
#include "plugin/manifest.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane::plugin {

// A caller's refusal of a plugin by its manifest, made before the files are
// verified.
using ManifestCheck = std::function<ErrorOr<void>(const PluginToml&)>;

// The installed plugin as verified: from the host's record while its files
// keep their identity, else read, verified and compiled anew. The errors of
// read_plugin_manifest, then `check`'s, then plugin_signature_invalid, then
// the module's.
ErrorOr<std::shared_ptr<const LoadedPlugin>> load_installed_plugin(PluginHost& host, std::string_view name,
                                                                  std::string_view public_key,
                                                                  const ManifestCheck& check = {});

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
