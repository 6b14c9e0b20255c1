#pragma once
// The per-device list of approved (project folder, remote URL) pairs, and the
// offline rule that rests on it: the engine talks to an external server only
// for a pair the user approved on this device.

#include "core/error.hpp"
#include "core/settings_file.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// "\" as "/", trailing "/" removed.
std::string normalize_path_text(std::string_view path);
bool same_path_text(std::string_view a, std::string_view b);

bool is_remote_trusted(const std::filesystem::path& settings_json, std::string_view project_path, std::string_view url);

// The list without the project's entries, order kept.
std::vector<TrustedRemote> untrust_remote(std::vector<TrustedRemote> list, std::string_view project_path);

// Approves the pair: the project's older entries go, the new one is appended.
// Nothing is written when the settings cannot be loaded.
ErrorOr<void> trust_remote(const std::filesystem::path& settings_json, std::string_view project_path, std::string_view url);

// Removes every approval of the project.
ErrorOr<void> revoke_trusted_remotes(const std::filesystem::path& settings_json, std::string_view project_path);

// True unless the project declares an external remote whose pair is trusted.
bool engine_runs_offline(const std::filesystem::path& settings_json, const std::filesystem::path& project);

}  // namespace corvane
