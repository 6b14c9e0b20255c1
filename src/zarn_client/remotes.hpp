#pragma once
// External engine servers: reading a server address out of a remote URL,
// the TCP reachability probe, what the page is told about a project's
// remote, approving and revoking it, and the push that follows a save point.
// A push failure never fails the save point; it becomes a warning text.

#include "core/error.hpp"
#include "zarn_client/client_state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct RemoteAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const RemoteAddress&) const = default;
};

// Scheme dropped, cut before the first "/", host and port split at the last
// ":". None when the host is empty or the port is no 16-bit number.
std::optional<RemoteAddress> parse_remote_url(std::string_view url);

// "<host>:<port>".
std::string endpoint_text(const RemoteAddress& address);

// Letters, digits and "-.:[]_", at least one.
bool is_valid_remote_host(std::string_view host);

// Some resolved address accepts a TCP connection within the time-out; no
// data is sent.
bool is_reachable(const std::string& host, std::uint16_t port,
                  std::chrono::milliseconds timeout_per_address = std::chrono::seconds(2));

struct RemoteInfo {
  std::string url;
  std::string kind;  // "local" or "external"
  bool trusted = false;
};

nlohmann::json to_json_value(const RemoteInfo& info);

// None when the project is not open or declares no remote.
std::optional<RemoteInfo> read_remote_info(ZarnClient& client, std::string_view project_path);

// Warning texts for the page: "syncFailedRepoNotFound::…",
// "syncFailedBranchAdvanced::…", "syncFailedRemoteConnect::<endpoint>",
// else "syncFailed::…".
Error map_push_error(const Error& error, std::optional<std::string_view> endpoint);

// A sync's failure as the page is told it: a server the engine could not
// connect to, or whose transfer broke off, is "remoteUnreachable::<endpoint>"
// (without an endpoint, the engine's "remoteConnectFailed::…"); any other
// error is unchanged.
Error map_sync_error(const Error& error, const std::optional<RemoteAddress>& address);

// Why an engine run that went to the server could not read it, or found
// the server's branch diverged from the project's, from the run's warnings,
// mapped as a sync's failure; none when it read the server (or had no
// reason to go there).
std::optional<Error> server_read_failure(const std::vector<std::string>& warnings,
                                         const std::optional<RemoteAddress>& address);

// Pushes a new save point to the project's approved external server; the
// warning text when the push was refused or failed. Never fails.
std::optional<std::string> push_after_commit(const ZarnClient& client, const std::string& project);

// Approves the server the project declares, after probing it.
ErrorOr<RemoteInfo> confirm_remote_connection(ZarnClient& client, std::string_view project_path);

// Removes the project's approvals (open or not), then reads its remote.
ErrorOr<RemoteInfo> revoke_remote_trust(ZarnClient& client, std::string_view project_path);

// The host is trimmed and checked before the probe.
ErrorOr<void> test_remote_connection(std::string_view host, std::uint16_t port);

}  // namespace corvane
