#pragma once
// The plugin host's side of the version previews and comparisons: finds the
// provider plugin of a file type and calls it on a fresh instance.
//
// The setup step installs it as a state object:
//   app.manage<PreviewPlugins>(std::make_shared<plugin::PluginPreviewProviders>(host));

#include "plugin/host.hpp"
#include "versions/version_previews.hpp"

#include <memory>

namespace corvane::plugin {

class PluginPreviewProviders final : public PreviewPlugins {
 public:
  explicit PluginPreviewProviders(std::shared_ptr<PluginHost> host) : host_(std::move(host)) {}

  std::optional<std::string> find_provider(std::string_view point, std::string_view extension) override;
  ErrorOr<std::string> call(std::string_view plugin, bool no_permissions, std::string_view export_name,
                            std::string_view input) override;

 private:
  std::shared_ptr<PluginHost> host_;
};

}  // namespace corvane::plugin
