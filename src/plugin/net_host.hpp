#pragma once
// HTTPS on behalf of plugins: the destination policy that every request and
// every redirect hop passes, the public-address rule applied to every
// address a name resolves to, and the one request operation the network
// host functions use.

#include "core/error.hpp"

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t max_response_body_bytes = 67'108'864;
inline constexpr int max_redirects = 5;

// The header lines of a reply, as the transfer hands them over one at a
// time: a status line starts a new block (a redirect or an interim reply
// came first), the empty line closes it. Names are lower-cased; a value that
// is not UTF-8 is kept empty, because it reaches the plugin as JSON text.
struct ReplyHeaders {
  Headers headers;
  bool complete = false;
  void add_line(std::string_view line);
};

// The normalised URL (scheme and host lower-cased, the host in its ASCII
// form, the default port dropped), or a refusal beginning "blocked: ". The
// URL is read as a browser reads it, so the host checked is the one reached;
// "localhost" and its sub-domains are refused as loopback hosts.
ErrorOr<std::string> check_destination_url(const std::vector<std::string>& allowed_hosts, std::string_view url);

// Exact entries, or "*.suffix" entries that match sub-domains only.
bool host_is_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts);

// A numeric IPv4 or IPv6 address; text that is neither is not public.
bool is_public_address(std::string_view address);
bool is_public_ipv4(std::uint32_t address);  // host byte order
bool is_public_ipv6(const std::array<std::uint8_t, 16>& address);

// The public addresses the name resolves to, in resolver order, as numeric
// text; "blocked: the destination does not resolve to a public address"
// when there is none.
ErrorOr<std::vector<std::string>> refuse_private_address(std::string_view host, std::uint16_t port);

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;  // names lower-cased, every line kept in order
  std::vector<std::uint8_t> body;
};

// The openings of the two failures of a request that broke in transport. A
// plugin passes them on inside its own error text, so whoever retries an
// upload whose reply may have been lost recognises them anywhere in it.
inline constexpr std::string_view http_request_failed = "http request failed";
inline constexpr std::string_view response_body_failed = "failed to read response body";
bool is_transport_failure(const Error& error);

// One request, its redirects followed by hand under one 60 s deadline, each
// hop passing the policy. Any response status is a success; failures are
// "blocked: …", "http request failed: {}", "http response body exceeds the
// 67108864 byte limit" or "failed to read response body: {}".
ErrorOr<HttpResponse> build_http_request(const std::vector<std::string>& allowed_hosts, std::string_view url,
                                         std::string_view method, const Headers& headers,
                                         std::span<const std::uint8_t> body);

// Test programs reach a loopback server through these; shipped programs
// link no definition of net_test_seams() and get none.
struct NetTestSeams {
  // Replaces the system resolver; the addresses it answers still pass the
  // public-address rule unless loopback_is_public is set.
  std::function<std::vector<std::string>(std::string_view host)> resolve;
  bool loopback_is_public = false;
  std::optional<std::uint16_t> connect_port;  // instead of 443
  std::string extra_ca_file;                  // trusted besides the system's roots
};
NetTestSeams* net_test_seams();

}  // namespace corvane::net
