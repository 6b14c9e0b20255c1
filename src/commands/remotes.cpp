// Command bodies of external servers: a project's remote and its approval,
// the connection test, checkout and sync.

#include "core/dispatcher.hpp"
#include "zarn_client/checkout.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/remotes.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// An empty result answers null and not an error, so a caller must handle null before it reads any
// field.
ErrorOr<json> get_remote_info_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  auto info = read_remote_info(*client, path);
  return info ? to_json_value(*info) : json(nullptr);
}

// Answers with the value that the confirmation returns, so the caller sees the outcome without a
// second query.
ErrorOr<json> confirm_remote_connection_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(confirm_remote_connection(*client, path)));
}

// The counterpart of the confirmation, with the same arguments and the same way of answering.
ErrorOr<json> revoke_remote_trust_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(revoke_remote_trust(*client, path)));
}

// Needs neither a project nor the client, so an address can be tried before anything is set up for
// it. Null means the test passed.
ErrorOr<json> test_remote_connection_command(const CommandCall& call) {
  auto host = TRY(call.arg<std::string>("host"));
  auto port = TRY(call.arg<std::uint16_t>("port"));
  TRY(test_remote_connection(host, port));
  return json(nullptr);
}

// Each field goes through TRY, so a request with a part missing never reaches the checkout. The
// app is passed along with the client, unlike in the other commands here.
ErrorOr<json> checkout_external_project_command(const CommandCall& call) {
  CheckoutRequest request;
  request.dest_path = TRY(call.arg<std::string>("destPath"));
  request.host = TRY(call.arg<std::string>("host"));
  request.port = TRY(call.arg<std::uint16_t>("port"));
  request.repo_name = TRY(call.arg<std::string>("repoName"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(checkout_external_project(call.app(), *client, request)));
}

// The caller waits for the sync to end, and the answer is its result or its error.
ErrorOr<json> sync_project_with_remote_command(const CommandCall& call) {
  auto path = TRY(call.arg<std::string>("projectPath"));
  auto client = TRY(call.state<ZarnClient>("client"));
  return to_json_value(TRY(sync_project_with_remote(*client, path)));
}

// The names callers send lack the _command suffix of the functions.
const CommandRegistration registration{{
    {"get_remote_info", get_remote_info_command},
    {"confirm_remote_connection", confirm_remote_connection_command},
    {"revoke_remote_trust", revoke_remote_trust_command},
    {"test_remote_connection", test_remote_connection_command},
    {"checkout_external_project", checkout_external_project_command},
    {"sync_project_with_remote", sync_project_with_remote_command},
}};

}  // namespace
}  // namespace corvane
