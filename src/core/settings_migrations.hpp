#pragma once
// One-time changes to settings.json, each recorded by its id in
// `applied_migrations` so that it never runs twice, even after the user has
// undone its effect.

#include "core/error.hpp"
#include "core/settings_file.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view hidden_token_migration = "hidden_token_v1";
inline constexpr std::string_view tmp_thumbs_migration = "tmp_thumbs_default_v1";

// ".*" (blanks around it allowed) becomes "<hidden>"; then normalised.
std::vector<std::string> migrate_hidden_token(const std::vector<std::string>& patterns);

// "*.tmp", then "Thumbs.db", appended when no pattern equals it exactly;
// then normalised.
std::vector<std::string> migrate_tmp_thumbs_default(const std::vector<std::string>& patterns);

// Runs, in order, each migration whose id is not yet recorded, and records it.
void apply_settings_migrations(SettingsFile& settings);

// Under the file's lock: load (file, else .bak, else defaults), migrate,
// save, also when nothing changed. A failed load writes nothing.
ErrorOr<void> migrate_settings_file(const std::filesystem::path& settings_json);

// The start-up form: a failure is logged as a warning and start-up goes on.
void run_settings_migrations(const std::filesystem::path& settings_json);

}  // namespace corvane
