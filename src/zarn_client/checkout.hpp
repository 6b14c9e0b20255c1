#pragma once
// Connecting a folder to an external engine server: a checkout makes a new
// project from a server's repository, a sync brings an open project up to
// the latest save point of its server. Both approve the server on this
// device as they go.

#include "core/app.hpp"
#include "core/error.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/history_records.hpp"
#include "zarn_client/open_projects.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct CheckoutRequest {
  std::string dest_path;
  std::string host;
  std::uint16_t port = 0;
  std::string repo_name;
};

// Not empty; no white space, control characters, "#%/?\" or at sign.
bool is_valid_repository_name(std::string_view name);

// Creates the repository in the folder from the server, approves the server,
// opens the folder and moves it to the server's latest save point. A failure
// after the repository was made undoes all of that, so a retry can succeed.
ErrorOr<RegisteredProject> checkout_external_project(App& app, ZarnClient& client, const CheckoutRequest& request);

// Approves the project's declared server and moves the folder to the latest
// save point of its branch, keeping local edits.
ErrorOr<HistoryPosition> sync_project_with_remote(ZarnClient& client, std::string_view project_path);

}  // namespace corvane
