/*
 * Works out which server a project's remote URL names, probes it over TCP, and turns engine
 * failures into the codes the page is told. After a commit the URL must be approved before
 * anything is probed or pushed, while confirming a remote probes first and records the approval
 * afterwards. Both paths split the URL into host and port for the probe and for the endpoint shown
 * in errors. The list of open projects is shared state, searched under its lock.
 */
#include "zarn_client/remotes.hpp"

#include "base/decimal.hpp"
#include "base/unique_fd.hpp"
#include "base/white_space.hpp"
#include "core/log.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/remote_trust.hpp"

#include <algorithm>
#include <limits>
#include <cerrno>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {
namespace {

constexpr std::string_view log_target = "corvane::zarn_client";

Error no_remote() { return Error(codes::no_remote, "this project has no remote server configured"); }

// A literal in square brackets is an IPv6 address; the resolver wants it bare.
std::string resolver_host(const std::string& host) {
  // "[::1]" has five characters, so substr(1, 3) gives "::1"; a bare "[]" is too short and stays
  // as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool connects_within(const addrinfo& address, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and the poll below bounds the wait instead of
  // the kernel's own connect time-out.
  base::UniqueFd socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  const int fd = socket.get();
  if (fd < 0) return false;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // Fixed once before the loop: a signal that interrupts the poll resumes the remaining wait and
  // does not start a new one.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Rounded up, so 0.4 ms left still polls for 1 ms. A negative value must not reach poll, which
    // would then wait without limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Writable means only that the attempt has ended; a refused connection wakes the poll too, and
    // SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
}

}  // namespace

std::optional<RemoteAddress> parse_remote_url(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::string_view authority = url.substr(0, url.find('/'));
  if (authority.empty()) return std::nullopt;
  // The last colon, because an IPv6 host holds colons itself: "[::1]:9000" gives "[::1]" and 9000.
  // The brackets stay in the host until resolver_host drops them.
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = base::parse_decimal(authority.substr(colon + 1), std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::nullopt;
  return RemoteAddress{std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

std::string endpoint_text(const RemoteAddress& address) { return fmt::format("{}:{}", address.host, address.port); }

bool is_valid_remote_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // The spelled-out ranges do not depend on the locale, and any byte outside ASCII fails here.
    if (!alnum && std::string_view("-.:[]_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Tries IPv4 and IPv6 addresses in the resolver's order and stops at the first that connects. The
// time-out is per address and leaves out the name lookup: three silent addresses at 2 seconds each
// take about 6.
bool is_reachable(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout_per_address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(resolver_host(host).c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool reached = false;
  for (const addrinfo* address = found; address && !reached; address = address->ai_next)
    reached = connects_within(*address, timeout_per_address);
  ::freeaddrinfo(found);
  return reached;
}

nlohmann::json to_json_value(const RemoteInfo& info) {
  return {{"url", info.url}, {"kind", info.kind}, {"trusted", info.trusted}};
}

std::optional<RemoteInfo> read_remote_info(ZarnClient& client, std::string_view project_path) {
  // Held to the end, since `open` points into the list and its path is still read below.
  std::lock_guard lock(client.open_projects_lock);
  auto open = std::find_if(client.open_projects.begin(), client.open_projects.end(),
                           [&](const OpenProject& project) { return project.path == project_path; });
  if (open == client.open_projects.end()) return std::nullopt;
  auto url = read_remote_url(open->path);
  if (!url) return std::nullopt;
  // A local remote counts as trusted without a look at the stored approvals.
  if (is_local_remote_url(*url)) return RemoteInfo{*url, "local", true};
  return RemoteInfo{*url, "external", is_remote_trusted(client.settings_path(), project_path, *url)};
}

Error map_push_error(const Error& error, std::optional<std::string_view> endpoint) {
  // Only a text without a known code is cut, at its first "::": "someCode::disk full" becomes
  // "disk full".
  std::string_view message = error.message();
  // An engine text under a code the list lacks still gives its message alone.
  if (auto separator = message.find("::"); !error.code() && separator != std::string_view::npos)
    message = message.substr(separator + 2);
  if (has_code(error, codes::repo_not_found)) return Error(codes::sync_failed_repo_not_found, message);
  if (has_code(error, codes::branch_advanced)) return Error(codes::sync_failed_branch_advanced, message);
  if (has_code(error, codes::remote_connect_failed))
    return Error(codes::sync_failed_remote_connect, endpoint.value_or(message));
  return Error(codes::sync_failed, message);
}

Error map_sync_error(const Error& error, const std::optional<RemoteAddress>& address) {
  if (!has_code(error, codes::remote_connect_failed) || !address) return error;
  return Error(codes::remote_unreachable, endpoint_text(*address));
}

std::optional<Error> server_read_failure(const std::vector<std::string>& warnings,
                                         const std::optional<RemoteAddress>& address) {
  // The engine's fallbacks to the local save points: "<what failed>, <what it did instead>: <why>".
  static constexpr std::string_view unread[] = {"server unreachable", "cannot read the server", "cannot fetch from the server",
                                                 "the server's branch has diverged"};
  for (std::string_view warning : warnings) {
    if (std::none_of(std::begin(unread), std::end(unread), [&](std::string_view s) { return warning.starts_with(s); }))
      continue;
    // With "server unreachable, used local data: timed out" the reason is "timed out", handed on
    // as "[Error] timed out" to be classified like an engine failure. A warning without ": " is
    // used whole.
    auto reason = warning.find(": ");
    std::string_view why = reason == std::string_view::npos ? warning : warning.substr(reason + 2);
    return map_sync_error(classify_engine_failure(fmt::format("[Error] {}", why)), address);
  }
  return std::nullopt;
}

std::optional<std::string> push_after_commit(const ZarnClient& client, const std::string& project) {
  auto url = read_remote_url(project);
  if (!url) return std::nullopt;
  if (!is_remote_trusted(client.settings_path(), project, *url)) {
    log::warn(log_target,
              "project declares an external remote that hasn't been approved on this device; keeping the savepoint "
              "local-only");
    return Error(codes::remote_not_trusted,
                 "this project declares an external server that hasn't been approved on this device; the "
                 "savepoint was kept local-only")
        .text();
  }
  // Stays empty when the URL gives no host and port; the probe is then skipped, and a failed
  // connection is reported with the engine's own message.
  std::optional<std::string> endpoint;
  if (auto address = parse_remote_url(*url)) {
    endpoint = endpoint_text(*address);
    if (!is_reachable(address->host, address->port)) {
      log::error(log_target, "server is unreachable after successful commit");
      // Built as a connect failure so that it maps to the same warning as one from the engine; the
      // endpoint replaces the text "unreachable".
      return map_push_error(Error(codes::remote_connect_failed, "unreachable"), endpoint).text();
    }
  }
  // The pair was just found approved, so the run goes online.
  auto pushed = run_zarn_command(client, project, {"branch", "push"});
  if (pushed) return std::nullopt;
  log::error(log_target, "branch push failed after successful commit: {}", pushed.error());
  return map_push_error(pushed.error(), endpoint).text();
}

ErrorOr<RemoteInfo> confirm_remote_connection(ZarnClient& client, std::string_view project_path) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto url = read_remote_url(project.path);
  if (!url || is_local_remote_url(*url)) return fail(no_remote());
  // Probed before the approval is stored, so a server that does not answer leaves the settings
  // untouched.
  if (auto address = parse_remote_url(*url); address && !is_reachable(address->host, address->port))
    return fail(codes::remote_unreachable, endpoint_text(*address));
  TRY(trust_remote(client.settings_path(), project_path, *url));
  // Read back instead of assumed, so the answer shows the stored approval; a project closed
  // meanwhile gives no_remote.
  auto info = read_remote_info(client, project_path);
  if (!info) return fail(no_remote());
  return *info;
}

ErrorOr<RemoteInfo> revoke_remote_trust(ZarnClient& client, std::string_view project_path) {
  // Comes first and needs no open project, so a no_remote failure below does not mean the
  // approvals are still there.
  TRY(revoke_trusted_remotes(client.settings_path(), project_path));
  auto info = read_remote_info(client, project_path);
  if (!info) return fail(no_remote());
  return *info;
}

ErrorOr<void> test_remote_connection(std::string_view host, std::uint16_t port) {
  // The check, the probe and the error text all use this trimmed copy.
  std::string trimmed(base::trim_white_space(host));
  if (!is_valid_remote_host(trimmed)) return fail(codes::invalid_remote, "server address and repository name are required");
  if (!is_reachable(trimmed, port)) return fail(codes::remote_unreachable, fmt::format("{}:{}", trimmed, port));
  return {};
}

}  // namespace corvane
