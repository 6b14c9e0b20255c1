#pragma once
// The save point a backup makes of the project's unsaved changes before it
// starts, so that the backup holds them and the history shows where it was
// taken. Governed by the setting `auto_savepoint_on_backup`.

#include "core/app.hpp"
#include "core/error.hpp"
#include "zarn_client/client_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// "バックアップ前" for a Japanese recording locale, else "Before backup".
std::string pre_backup_savepoint_message(const std::optional<std::string>& recording_locale);

// Success means a save point was made or none was needed. It waits while
// another save point of the project is being recorded, and what that one
// recorded needs no second save point.
ErrorOr<void> make_pre_backup_savepoint(App& app, ZarnClient& client, std::string_view project_path,
                                        const std::optional<std::string>& recording_locale);

}  // namespace corvane
