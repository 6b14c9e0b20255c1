// The HTTP client behind build_http_request: libcurl, one easy handle per
// hop, redirects followed here so that every hop passes the policy, names
// resolved here so that only public addresses are ever contacted.

#include "base/utf8.hpp"
#include "plugin/net_host.hpp"

#include "plugin/host_replies.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

namespace corvane::net {
namespace {

using Clock = std::chrono::steady_clock;

// One deadline is fixed before the first hop, so six slow hops share these 60 s rather than
// getting 60 s each. The connect limit below caps the connection phase of a single hop.
constexpr auto whole_request_limit = std::chrono::seconds(60);
constexpr long connect_limit_ms = 30'000;
constexpr std::string_view user_agent = "Corvane-plugin-host";

// Its opening is the constant that is_transport_failure searches for, so a message built here is
// recognised even after a plugin has wrapped it in its own text.
std::unexpected<Error> request_failed(std::string_view why) { return fail_without_code(fmt::format("{}: {}", http_request_failed, why)); }

// Changes A to Z and leaves every other byte alone, whatever the locale, so a name holding UTF-8
// bytes is not damaged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Header names and the method go into the message as they are; a space, colon or line break in one
// would change how the message is read. Empty text is refused too.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The client frames the message itself; a plugin may not set framing or
// hop-by-hop headers, nor a Host that would reach past its allowed hosts.
ErrorOr<void> check_request(std::string_view method, const Headers& headers) {
  if (!is_token(method)) return request_failed("the method is not a valid HTTP token");
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return request_failed("invalid header name");
    // A line break in a value would start a header line of its own, and a NUL would cut the value
    // short once it is passed on as a C string. The length 3 is given because the literal would
    // otherwise end at its NUL.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return request_failed(fmt::format("invalid value of header {}", name));
    // The refused list is lower-case, so "Content-Length" and "content-length" have to meet it in
    // one form.
    std::string lower = lower_ascii(name);
    static constexpr std::string_view refused[] = {"host", "content-length", "transfer-encoding", "connection",
                                                   "upgrade", "te", "expect", "keep-alive"};
    if (std::find(std::begin(refused), std::end(refused), lower) != std::end(refused) || lower.starts_with("proxy-"))
      return request_failed(fmt::format("header {} may not be set by a plugin", name));
  }
  return {};
}

// The name asked for must already be lower-case; only the stored names are converted.
bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower_ascii(h.first) == name; });
}

// Gives the host as curl itself parses it, or an empty string when the URL does not parse. curl
// allocates the text, so it is copied and then released with curl_free.
std::string host_of(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string out;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = host;
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return out;
}

// curl's global state must be set up before the first easy handle. With call_once, a second thread
// waits until the first has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the curl callbacks share with send_hop. The two flags record why a callback stopped the
// transfer, because curl's own result code would say no more than that writing or connecting
// failed.
struct Transfer {
  std::vector<std::uint8_t> body;
  bool over_limit = false;
  ReplyHeaders reply;
  bool address_refused = false;
  bool loopback_allowed = false;
};

// curl takes a return value other than the number of bytes offered as an order to abort. The check
// comes before the insert, so a body of exactly 67108864 bytes passes and one more byte ends the
// transfer without being stored.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (transfer->body.size() + length > max_response_body_bytes) {
    transfer->over_limit = true;
    return 0;
  }
  transfer->body.insert(transfer->body.end(), data, data + length);
  return length;
}

// curl hands over one header line per call, its line ending included; add_line strips that. The
// full length is returned, since a smaller number would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  transfer->reply.add_line(std::string_view(data, length));
  return length;
}

// Turns the binary address into numeric text so that the same is_public_address rule decides here
// as for resolved names. A family other than IPv4 or IPv6 leaves `raw` null and is refused.
bool public_socket_address(const curl_sockaddr* address, bool loopback_allowed) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  if (address->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  if (!raw || !::inet_ntop(address->family, raw, text, sizeof text)) return false;
  std::string_view shown(text);
  if (loopback_allowed && (shown == "127.0.0.1" || shown == "::1")) return true;
  return is_public_address(shown);
}

// The second guard: whatever curl is about to connect to passes the rule.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  // Returning CURL_SOCKET_BAD fails this connection attempt; the flag lets send_hop replace curl's
  // general connection error with the policy's own text.
  auto* transfer = static_cast<Transfer*>(user);
  if (!public_socket_address(address, transfer->loopback_allowed)) {
    transfer->address_refused = true;
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec: a program the app starts meanwhile must not hold the connection.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The request as the next hop will send it; redirects change it in place. `body` is a view, so the
// caller's bytes must stay alive until the last hop is done.
struct Hop {
  std::string url;
  std::string method;
  Headers headers;
  std::span<const std::uint8_t> body;
};

// `location` is the absolute URL of a redirect, already resolved by curl against the URL of this
// hop, and is empty when the reply named none.
struct HopResult {
  long status = 0;
  std::optional<std::string> location;
  Transfer transfer;
};

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Appending may return a new head, so the list gives up its pointer and takes back whatever curl
// returns.
void append(List& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// Sends one request and follows nothing. Names are resolved and judged first, then curl is tied to
// exactly those addresses, and open_socket checks again at the moment of connecting.
ErrorOr<HopResult> send_hop(const Hop& hop, Clock::time_point deadline) {
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (remaining <= 0) return request_failed("operation timed out");
  std::string host = host_of(hop.url);
  NetTestSeams* seams = net_test_seams();
  std::uint16_t port = seams && seams->connect_port ? *seams->connect_port : 443;
  auto addresses = refuse_private_address(host, port);
  if (!addresses) return request_failed(addresses.error().text());

  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return request_failed("could not create the HTTP client");
  CURL* handle = easy.get();
  auto result = std::make_unique<HopResult>();
  Transfer& transfer = result->transfer;
  transfer.loopback_allowed = seams && seams->loopback_is_public;

  // This entry answers curl's lookup of the name. Were curl to resolve the name itself, a second
  // lookup could give an address that was never checked. IPv6 addresses need brackets, because
  // colons separate the fields of the entry.
  std::string joined;
  for (const std::string& address : *addresses) {
    if (!joined.empty()) joined += ',';
    joined += address.find(':') != std::string::npos ? "[" + address + "]" : address;
  }
  List resolve(nullptr, curl_slist_free_all);
  append(resolve, fmt::format("{}:{}:{}", host, port, joined));
  List connect_to(nullptr, curl_slist_free_all);
  // Sends the connection to another port while the URL, and with it the Host header, stays as it
  // was. With port 8443 the entry reads "host:443::8443", where the empty field keeps the host
  // name.
  if (port != 443) append(connect_to, fmt::format("{}:443::{}", host, port));

  List headers(nullptr, curl_slist_free_all);
  // To curl, "Name:" with nothing after it means that the header is to be left out; "Name;" sends
  // it with an empty value.
  for (const auto& [name, value] : hop.headers) append(headers, value.empty() ? name + ";" : name + ": " + value);
  // Stops curl from adding "Expect: 100-continue" to larger bodies. The line after it likewise
  // removes the form content type that curl gives a POST body when the plugin named none.
  append(headers, "Expect:");
  if (!has_header(hop.headers, "content-type")) append(headers, "Content-Type:");

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // The empty string also switches off proxies set in the environment. Through a proxy,
  // open_socket would see the proxy's address instead of the destination's.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  if (connect_to) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(connect_limit_ms, static_cast<long>(remaining)));
  if (seams && !seams->extra_ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, seams->extra_ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(user_agent).c_str());
  // With this option curl unpacks a gzip reply, so the body limit counts unpacked bytes. A plugin
  // that sends its own Accept-Encoding gets the body as it came.
  if (!has_header(hop.headers, "accept-encoding")) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  // NOBODY makes curl stop after the headers. With a mere custom method name it would wait for a
  // body that a HEAD reply never has.
  if (hop.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET" || !hop.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (!hop.body.empty()) {
    // The size is stated because the body may contain zero bytes, at which curl would otherwise
    // stop. curl does not copy the data, so the view must stay valid through the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hop.body.data());
  }

  CURLcode code = curl_easy_perform(handle);
  // Tested before `code`, since the abort by on_body would otherwise be reported as a general
  // write error.
  if (transfer.over_limit) return fail_without_code(fmt::format("http response body exceeds the {} byte limit", max_response_body_bytes));
  if (code != CURLE_OK) {
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
    if (transfer.address_refused) reason = "blocked: the destination does not resolve to a public address";
    // Once the reply's header block was closed, the server had answered and the body was what
    // broke off; before that, the request as a whole counts as failed.
    if (transfer.reply.complete) return fail_without_code(fmt::format("{}: {}", response_body_failed, reason));
    return request_failed(reason);
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result->status);
  char* location = nullptr;
  // Filled in although curl follows nothing itself: it names the URL curl would have gone to, with
  // a relative Location already made absolute.
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) result->location = location;
  return std::move(*result);
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

// The host's text comes back inside a plugin's own error, under the
// plugin's code or none, so only the message tells.
bool is_transport_failure(const Error& error) {
  const std::string& message = error.message();
  return message.find(http_request_failed) != std::string::npos ||
         message.find(response_body_failed) != std::string::npos;
}

// A new status line discards what was collected, so after a redirect or an interim reply the
// headers of the last block remain. For example, "Content-Type: text/html" is stored as
// "content-type" and "text/html".
void ReplyHeaders::add_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    complete = false;
    return;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    complete = true;
    return;
  }
  auto colon = line.find(':');
  // A line without a colon holds no name and value and is dropped; the empty line was dealt with
  // above.
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers.emplace_back(lower_ascii(line.substr(0, colon)), base::is_valid_utf8(value) ? std::string(value) : std::string());
}

ErrorOr<HttpResponse> build_http_request(const std::vector<std::string>& allowed_hosts, std::string_view url,
                                         std::string_view method, const Headers& headers,
                                         std::span<const std::uint8_t> body) {
  // The first URL is judged before anything else, so its refusal keeps the plain "blocked: "
  // opening, whereas a refused redirect is wrapped in a request failure.
  Hop hop{TRY(check_destination_url(allowed_hosts, url)), std::string(method), headers, body};
  TRY(check_request(hop.method, hop.headers));
  global_init();
  auto deadline = Clock::now() + whole_request_limit;
  // `redirects` counts the hops already followed. Five are followed, so up to six requests go out,
  // and a redirect in the sixth reply is the failure.
  for (int redirects = 0;; ++redirects) {
    HopResult result = TRY(send_hop(hop, deadline));
    // A redirect status without a usable Location is an ordinary response and goes back to the
    // plugin as it is.
    if (!is_redirect(result.status) || !result.location) {
      return HttpResponse{static_cast<std::uint16_t>(result.status), std::move(result.transfer.reply.headers),
                          std::move(result.transfer.body)};
    }
    if (redirects == max_redirects) return request_failed("too many redirects");
    auto next = check_destination_url(allowed_hosts, *result.location);
    if (!next) return request_failed(fmt::format("redirect refused: {}", next.error()));
    // A 303, and a 301 or 302 after a POST, continue as a GET without body.
    if (result.status == 303 || ((result.status == 301 || result.status == 302) && hop.method == "POST")) {
      // HEAD stays HEAD, so no body is fetched that was not asked for. A 307 or 308 does not come
      // here and repeats the method and the body.
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body = {};
    }
    // Credentials stay with the host they were meant for.
    if (host_of(*next) != host_of(hop.url))
      std::erase_if(hop.headers, [](const auto& header) {
        // They are removed from the hop itself, so a later redirect back to the first host does
        // not bring them back.
        std::string name = lower_ascii(header.first);
        return name == "authorization" || name == "cookie";
      });
    hop.url = std::move(*next);
  }
}

}  // namespace corvane::net
