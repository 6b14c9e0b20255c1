#pragma once
// Marks on save points (final, delivered, favourite, or a note), kept only in
// the project's own settings file.

#include "core/error.hpp"
#include "core/project_settings.hpp"
#include "zarn_client/client_state.hpp"

#include <map>
#include <optional>
#include <string>

namespace corvane {

std::map<std::string, SavepointMark> get_savepoint_marks(const std::string& project_path);

// Sets, replaces or (no kind and a blank note) removes the mark of `hash`.
ErrorOr<void> set_savepoint_mark(ZarnClient& client, std::string_view project_path, const std::string& hash,
                                 const std::optional<std::string>& kind, const std::string& note);

}  // namespace corvane
