#pragma once
// Pictures of old versions for the page: built-in images as they are, other
// files through a preview plugin, and a comparison plugin's description and
// picture for two versions the text comparison cannot handle.
//
// Plugins are reached through PreviewPlugins, installed by the plugin host
// as a state object; without it no file type has a plugin.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/revision_id.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class PreviewPlugins {
 public:
  virtual ~PreviewPlugins() = default;
  // The first plugin in name order that is enabled, loaded without error,
  // declares the point ("PreviewProvider" or "CompareProvider") and lists
  // the lower-cased extension.
  virtual std::optional<std::string> find_provider(std::string_view point, std::string_view extension) = 0;
  // Reads the manifest again, verifies the installed files, instantiates
  // (with its declared permissions, or with none at all) and calls the
  // export once.
  virtual ErrorOr<std::string> call(std::string_view plugin, bool no_permissions, std::string_view export_name,
                                    std::string_view input) = 0;
};

inline constexpr std::uint64_t plugin_compare_limit = 25165824;

bool is_image_extension(std::string_view path);
std::string encode_preview_base64(std::string_view media_type, std::string_view bytes);

// ASCII letters, digits and "-" of the language, at most 16.
std::string compare_language_tag(std::string_view lang);
std::string build_compare_frame(std::string_view tag, std::string_view left, std::string_view right);

struct PluginCompareResult {
  std::string description;
  std::string image;  // data URL
};

// "badCompareResult::{reason}" when the plugin's answer is malformed.
ErrorOr<PluginCompareResult> check_compare_result(std::string_view bytes);

ErrorOr<std::vector<std::string>> list_preview_images_body(ZarnClient& client, PreviewPlugins* plugins,
                                                           std::string_view project_path, const RevisionId& hash);

ErrorOr<std::string> preview_through_plugin(ZarnClient& client, PreviewPlugins* plugins, std::string_view project_path,
                                            const RevisionId& hash, std::string_view path);

ErrorOr<PluginCompareResult> compare_through_plugin(ZarnClient& client, PreviewPlugins* plugins,
                                                    std::string_view project_path,
                                                    const std::optional<RevisionId>& left,
                                                    const std::optional<RevisionId>& right, std::string_view path,
                                                    std::string_view lang);

nlohmann::json to_json_value(const PluginCompareResult& result);

}  // namespace corvane
