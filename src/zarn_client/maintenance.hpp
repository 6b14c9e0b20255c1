#pragma once
// The engine's own checks and compaction of a project's repository.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"

#include <string>

namespace corvane {

ErrorOr<std::string> verify_repository(ZarnClient& client, std::string_view project_path);

// Empties the handle's branch history cache whether or not the run succeeded.
ErrorOr<std::string> gc_repository(ZarnClient& client, std::string_view project_path);

}  // namespace corvane
