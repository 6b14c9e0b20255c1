// Command bodies of the deletion of a project's history and the warnings
// that the start-up recovery left.

#include "core/dispatcher.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/history_deletion.hpp"

namespace corvane {
namespace {

using nlohmann::json;

ErrorOr<json> delete_project_history_and_close_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(delete_project_history(call.app(), *client, path)));
}

ErrorOr<json> get_history_deletion_warnings_command(const CommandCall& call) {
  auto warnings = TRY(call.state<HistoryDeletionWarnings>("warnings"));
  return json(warnings->texts);
}

const CommandRegistration registration{{
    {"delete_project_history_and_close", delete_project_history_and_close_command},
    {"get_history_deletion_warnings", get_history_deletion_warnings_command},
}};

}  // namespace
}  // namespace corvane
