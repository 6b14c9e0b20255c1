/*
 * Installs a callback that runs the plugins' post-save hooks for an optional project and passes on
 * only the outcomes that carry an error.
 */
#include "plugin/post_save_hooks.hpp"

#include "plugin/extension_points.hpp"
#include "plugin/trusted_key.hpp"
#include "zarn_client/hooks.hpp"

namespace corvane::plugin {

void install_post_save_hooks() {
  engine_client_hooks().run_post_save_hooks = [](App& app, const std::optional<std::string>& project) {
    std::vector<EngineClientHooks::HookFailure> failures;
    auto host = app.state<PluginHost>();
    // Without a managed PluginHost no hook runs, and the empty list reads as no failures.
    if (!host) return failures;
    std::optional<std::filesystem::path> folder;
    if (project) folder = std::filesystem::path(*project);
    for (PostSaveHookOutcome& outcome : run_post_save_hooks(*host, folder, trusted_plugin_public_key()))
      if (outcome.error) failures.push_back({std::move(outcome.plugin), std::move(*outcome.error)});
    return failures;
  };
}

}  // namespace corvane::plugin
