/*
 * Keeps the approved pairs of project and remote URL in the app settings and decides from them
 * whether the engine may go online. Project paths are compared as normalized text, URLs exactly as
 * written. Approving and revoking both go through untrust_remote, so a newly approved pair
 * replaces whatever the project had before.
 */
#include "zarn_client/remote_trust.hpp"

#include "core/settings_accessors.hpp"
#include "zarn_client/engine_process.hpp"

#include <algorithm>

namespace corvane {

std::string normalize_path_text(std::string_view path) {
  std::string text(path);
  // "C:\work\" becomes "C:/work". Only the text is changed: letter case stays and links are not
  // resolved.
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.ends_with('/')) text.pop_back();
  return text;
}

bool same_path_text(std::string_view a, std::string_view b) { return normalize_path_text(a) == normalize_path_text(b); }

bool is_remote_trusted(const std::filesystem::path& settings_json, std::string_view project_path, std::string_view url) {
  auto settings = load_app_settings(settings_json);
  return std::any_of(settings.trusted_remotes.begin(), settings.trusted_remotes.end(), [&](const TrustedRemote& entry) {
    return same_path_text(entry.project_path, project_path) && entry.remote_url == url;
  });
}

std::vector<TrustedRemote> untrust_remote(std::vector<TrustedRemote> list, std::string_view project_path) {
  std::erase_if(list, [&](const TrustedRemote& entry) { return same_path_text(entry.project_path, project_path); });
  return list;
}

ErrorOr<void> trust_remote(const std::filesystem::path& settings_json, std::string_view project_path, std::string_view url) {
  return change_app_settings(settings_json, [&](SettingsFile& settings) {
    // Removing first leaves one entry for the project, so approving a second URL ends the approval
    // of the first.
    settings.trusted_remotes = untrust_remote(std::move(settings.trusted_remotes), project_path);
    // The path is stored as given, which is enough because same_path_text normalizes both sides.
    settings.trusted_remotes.push_back({std::string(project_path), std::string(url)});
  });
}

ErrorOr<void> revoke_trusted_remotes(const std::filesystem::path& settings_json, std::string_view project_path) {
  return change_app_settings(settings_json, [&](SettingsFile& settings) {
    settings.trusted_remotes = untrust_remote(std::move(settings.trusted_remotes), project_path);
  });
}

bool engine_runs_offline(const std::filesystem::path& settings_json, const std::filesystem::path& project) {
  auto url = read_remote_url(project);
  // Without an external remote the answer is offline, and the settings are not read.
  if (!url || is_local_remote_url(*url)) return true;
  // The URL is read from the project on each call, so a changed one runs offline until it is
  // approved itself.
  return !is_remote_trusted(settings_json, project.string(), *url);
}

}  // namespace corvane
