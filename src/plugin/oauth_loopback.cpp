/*
 * Lets a plugin sign a user in through the browser: it listens on the loopback address, opens a
 * page and waits for the redirect to /callback, whose query goes back to the plugin as JSON.
 * Starting stores a Listener in the plugin's state; opening the browser needs it there, and
 * waiting takes it out, so each wait needs a start before it. The wait handles one connection at a
 * time and ends on a valid redirect, a cancel, the deadline, a failed accept or an empty budget.
 * Process-wide flags show the rest of the program whether a wait is running or was cancelled.
 * Waiting uses up the plugin's sleep limit, while connections and browser openings cost fuel.
 */
#include "plugin/oauth_loopback.hpp"

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/host_services.hpp"
#include "plugin/instance.hpp"
#include "plugin/net_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using CancelToken = std::shared_ptr<std::atomic<bool>>;

// The listening socket does not block, so this pause sets how soon an idle wait notices a cancel
// or its deadline.
constexpr auto accept_pause = std::chrono::milliseconds(150);
// Connections are served one after another. Without this limit, one that is opened and never sends
// a request would keep the real redirect waiting until the deadline.
constexpr auto connection_limit = std::chrono::seconds(3);
constexpr std::size_t max_request_line = 8192;

// The page's script tries to close the tab after five seconds. Browsers may refuse that for a tab
// no script opened, so 300 ms later the text asks the user to close it by hand.
constexpr std::string_view completion_page = R"PAGE(<html lang="ja">
<head>
<meta charset="utf-8">
<title>Corvane</title>
<style>body{font-family:sans-serif;text-align:center;margin-top:20vh;color:#333}button{font-size:16px;padding:8px 24px;margin-top:16px;cursor:pointer}</style>
</head>
<body>
<h1>認証が完了しました</h1>
<p>Corvaneに戻ってください。<span id="t">このタブは5秒後に自動で閉じます。</span></p>
<button onclick="closeTab()">閉じる</button>
<script>
function closeTab(){window.close();window.setTimeout(function(){document.getElementById("t").textContent="自動で閉じられない場合は、このタブを手で閉じてください。";},300);}
var n=5;var timer=setInterval(function(){n-=1;if(n<=0){clearInterval(timer);closeTab();}else{document.getElementById("t").textContent="このタブは"+n+"秒後に自動で閉じます。";}},1000);
</script>
</body>
</html>)PAGE";

// True while wait_reply is inside its wait; starting a listener does not set it.
std::atomic<bool> authorizing{false};
// Set when a wait has ended by a cancel, and kept until the next listener is started or
// clear_authorization_cancelled is called.
std::atomic<bool> cancelled{false};
std::mutex pending_mutex;
// The token of the newest listener, guarded by pending_mutex. It is left in place after the wait,
// so a late cancel merely marks a token that nobody reads any more.
CancelToken pending_wait;

// The socket closes when the last reference to this object goes. `token` is shared with
// pending_wait, which is how a cancel from another thread reaches the wait.
struct Listener {
  base::UniqueFd fd;
  CancelToken token;
  bool browser_opened = false;  // a sign-in needs one browser per redirect
};

using ListenerSlot = std::shared_ptr<Listener>;


struct Bound {
  ListenerSlot listener;
  std::string redirect_uri;
};

// With port 0 the system picks a free port, which is read back at the end because the redirect URI
// has to name it.
ErrorOr<Bound> oauth_bind_loopback(std::uint16_t port) {
  // A cancel left over from an earlier sign-in must not be taken for this one. The new token is
  // published before the socket exists, so a cancel that comes between start and wait is seen as
  // soon as the wait begins.
  cancelled.store(false, std::memory_order_release);
  auto token = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(pending_mutex);
    pending_wait = token;
  }
  auto listener = std::make_shared<Listener>();
  listener->token = token;
  listener->fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The error number comes in as an argument, so it is read before the formatting can change
  // errno.
  auto bind_failure = [&](int error) {
    return fail_without_code(fmt::format("failed to bind loopback listener on port {}: {}", port, base::errno_text(error)));
  };
  if (!listener->fd.valid()) return bind_failure(errno);
  // Allows a fixed port to be bound again while closed connections of an earlier sign-in still
  // linger on it.
  int on = 1;
  ::setsockopt(listener->fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Bound to the loopback address alone, so other machines cannot connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener->fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener->fd.get(), 128) != 0)
    return bind_failure(errno);
  // accept must return at once when nobody is waiting; if it blocked, wait_for_redirect could
  // check neither the cancel token nor the deadline.
  int flags = ::fcntl(listener->fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail_without_code(fmt::format("failed to configure listener: {}", base::errno_text(errno)));
  socklen_t length = sizeof address;
  if (::getsockname(listener->fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail_without_code(fmt::format("failed to configure listener: {}", base::errno_text(errno)));
  return Bound{listener, fmt::format("http://127.0.0.1:{}/callback", ntohs(address.sin_port))};
}

// Splits milliseconds into the seconds and microseconds the socket option wants: 3000 becomes 3 s
// and 0 µs, 100 becomes 0 s and 100000 µs.
void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Reads and discards at most 16 * 1024 = 16384 bytes, stopping early when the other side closes,
// on an error, or when the receive timeout set by handle_connection runs out.
std::uint64_t drain(int fd) {
  char buffer[1024];
  std::uint64_t drained = 0;
  for (int i = 0; i < 16; ++i) {
    ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) break;
    drained += static_cast<std::uint64_t>(received);
  }
  return drained;
}

// The bytes read and written.
std::uint64_t answer(int fd, std::string_view response) {
  // The rest of the request, such as its header lines, is read first. Closing a socket with unread
  // data can reset the connection, and the browser could then lose the answer.
  std::uint64_t moved = drain(fd);
  for (std::size_t sent = 0; sent < response.size();) {
    // One send may take only part of the response, so the loop goes on from `sent`. MSG_NOSIGNAL
    // turns a connection the browser has closed into an error instead of a signal that would end
    // the process.
    ssize_t written = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (written <= 0) break;
    sent += static_cast<std::size_t>(written);
    moved += static_cast<std::uint64_t>(written);
  }
  ::shutdown(fd, SHUT_WR);
  // The write side is closed by now, so the browser sees the end of the answer; this last read
  // gives it time to close before the socket goes away.
  return moved + drain(fd);
}

std::string refusal(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
}

// Content-Length counts bytes, and so does size(); the page's Japanese text takes several bytes
// per character.
std::string completion() {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     completion_page.size(), completion_page);
}

// Continue means that this connection was answered but was not the redirect, so the wait goes on.
// The other values end it.
enum class End { Success, Cancelled, TimedOut, AcceptFailed, OutOfFuel, Continue };

struct Outcome {
  End end;
  std::string text;  // the query, or the failure
};

}  // namespace

// Takes the first line without its newline and gives the query undecoded, or the status to refuse
// with. "GET /callback?code=a&state=b HTTP/1.1" gives "code=a&state=b".
std::expected<std::string, std::string_view> read_callback_request(std::string_view line) {
  if (line.size() > max_request_line) return std::unexpected(std::string_view("400 Bad Request"));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The query is later put into a JSON reply, which must be UTF-8.
  if (!base::is_valid_utf8(line)) return std::unexpected(std::string_view("404 Not Found"));
  auto first_space = line.find(' ');
  std::string_view method = line.substr(0, first_space);
  // A line without a space is refused before the position is used: npos + 1 wraps to 0, and the
  // whole line would be read again as the target.
  if (method != "GET" || first_space == std::string_view::npos) return std::unexpected(std::string_view("404 Not Found"));
  std::string_view rest = line.substr(first_space + 1);
  std::string_view target = rest.substr(0, rest.find(' '));
  auto question = target.find('?');
  // The path must match exactly. A browser's side request, for an icon for instance, gets a 404
  // and does not end the sign-in.
  if (target.substr(0, question) != "/callback") return std::unexpected(std::string_view("404 Not Found"));
  // A callback without a question mark still counts as the redirect and gives an empty query.
  return question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
}

namespace {

// One browser connection: answered and closed, unless it ends the wait.
// `moved` grows by the bytes received and sent.
Outcome handle_connection(int fd, const CancelToken& token, Clock::time_point deadline, std::uint64_t& moved) {
  // Takes over `fd`, so each return below closes the connection.
  base::UniqueFd connection(fd);
  // Receive and send timeouts work on a blocking socket only. On a non-blocking one, recv would
  // return at once and the loop below would spin.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Wakes the loop about ten times a second to look at the cancel token and the clock, even when
  // the browser sends nothing.
  set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(100));
  set_timeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(3000));
  // The connection cannot outlast the wait: with one second of the wait left, it gets one second
  // instead of three.
  auto connection_deadline = std::min(Clock::now() + connection_limit, deadline);
  std::string line;
  for (;;) {
    if (token->load(std::memory_order_acquire)) return {End::Cancelled, {}};
    if (Clock::now() >= connection_deadline) {
      // Tells which limit ran out. If it was the whole wait, that ends; if only this connection
      // was slow, it is refused and the next one gets its turn.
      if (Clock::now() >= deadline) return {End::TimedOut, {}};
      moved += answer(fd, refusal("400 Bad Request"));
      return {End::Continue, {}};
    }
    char buffer[512];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A receive timeout shows up as EAGAIN or EWOULDBLOCK and just leads to another round.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // The other side closed, or the read failed, before a full line came. Browsers open spare
    // connections they may never use, so this does not end the wait.
    if (got <= 0) {
      moved += answer(fd, refusal("400 Bad Request"));
      return {End::Continue, {}};
    }
    moved += static_cast<std::uint64_t>(got);
    line.append(buffer, static_cast<std::size_t>(got));
    // The first line is enough to decide. Header bytes that arrived with it are cut off, and
    // answer drains the rest.
    auto newline = line.find('\n');
    if (newline != std::string::npos) {
      line.resize(newline);
      break;
    }
    // Stops collecting without a newline; read_callback_request then refuses the overlong line
    // with a 400.
    if (line.size() > max_request_line) break;
  }
  auto query = read_callback_request(line);
  if (!query) {
    moved += answer(fd, refusal(query.error()));
    return {End::Continue, {}};
  }
  // The result of sending the page is not checked: the query has arrived, and the sign-in succeeds
  // even if the browser is already gone.
  moved += answer(fd, completion());
  return {End::Success, std::move(*query)};
}

// Every connection is work done for the waiting plugin: it pays a host
// call's base and the bytes that went each way, and a wait whose plugin
// can no longer pay ends with the budget.
Outcome wait_for_redirect(HostCall& call, Listener& listener, Clock::time_point deadline) {
  for (;;) {
    int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return {End::AcceptFailed, fmt::format("failed to accept redirect connection: {}", base::errno_text(errno))};
      // Reached only when no connection is queued. For an accepted one, handle_connection makes
      // the same two checks.
      if (listener.token->load(std::memory_order_acquire)) return {End::Cancelled, {}};
      if (Clock::now() >= deadline) return {End::TimedOut, {}};
      std::this_thread::sleep_for(accept_pause);
      continue;
    }
    std::uint64_t moved = 0;
    Outcome outcome = handle_connection(fd, listener.token, deadline, moved);
    // Charged whatever the outcome, so a valid redirect that the plugin cannot pay for also ends
    // as OutOfFuel.
    if (auto paid = call.charge(host_call_base_fuel + moved); !paid) return {End::OutOfFuel, paid.error().text()};
    if (outcome.end != End::Continue) return outcome;
  }
}

// Null when the state holds no listener. Callers also test the pointer inside the slot, since a
// slot may hold an empty one.
ListenerSlot* pending_of(PluginInstance& plugin) { return std::any_cast<ListenerSlot>(&plugin.state().pending_loopback); }

Json start_reply(PluginInstance& plugin, std::uint16_t port) {
  auto bound = oauth_bind_loopback(port);
  if (!bound) return failure_reply(bound.error().text());
  // The previous listener of this use, if any, closes with its last reference.
  plugin.state().pending_loopback = bound->listener;
  return Json{{"ok", true}, {"redirect_uri", bound->redirect_uri}};
}

// The wait counts against the use's sleep limit, which it shares with the
// retry sleeps: however many waits a plugin makes, together they hold its
// caller no longer than one.
ErrorOr<Json> wait_reply(HostCall& call, std::uint32_t timeout_seconds) {
  PluginStoreState& state = call.plugin().state();
  ListenerSlot* slot = pending_of(call.plugin());
  if (!slot || !*slot) return failure_reply("oauth_loopback_start was not called first");
  // Taken out before the wait starts, so a listener serves one wait and a second wait without a
  // new start is refused.
  ListenerSlot listener = std::move(*slot);
  state.pending_loopback.reset();
  authorizing.store(true, std::memory_order_release);
  auto asked = std::chrono::milliseconds(std::chrono::seconds(std::min<std::uint32_t>(timeout_seconds, max_loopback_wait_seconds)));
  // The shorter of the time asked for and what is left of the sleep limit: 120 s asked with 30 s
  // left gives 30 s.
  auto granted = std::max(std::min(asked, state.sleep_left), std::chrono::milliseconds::zero());
  auto started = Clock::now();
  Outcome outcome = wait_for_redirect(call, *listener, started + granted);
  // The time really spent is deducted, not the time granted: a redirect after 8 s takes 8 s off
  // the limit. The floor of zero is needed because the wait can run slightly past its deadline.
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  state.sleep_left = std::max(state.sleep_left - waited, std::chrono::milliseconds::zero());
  authorizing.store(false, std::memory_order_release);
  // Drops the reference taken from the plugin's state, so the port is given up before the reply is
  // made.
  listener.reset();
  switch (outcome.end) {
    case End::Success: return Json{{"ok", true}, {"query", outcome.text}};
    case End::Cancelled:
      cancelled.store(true, std::memory_order_release);
      return failure_reply("authorization was cancelled");
    case End::TimedOut: return failure_reply("timed out waiting for the browser redirect");
    // An empty budget fails the host call itself; the other endings reach the plugin as a reply
    // with "ok" false.
    case End::OutOfFuel: return fail(Error::from_text(outcome.text));
    default: return failure_reply(outcome.text);
  }
}

// What an OAuth flow needs: one browser for each listener the plugin waits
// on, paid for as the process it starts; a refused opening starts nothing
// and pays what any call pays.
ErrorOr<Json> open_reply(HostCall& call, const Bytes& url) {
  std::string text(as_text(url));
  if (!base::is_valid_utf8(text)) return failure_reply("invalid utf-8 url: invalid utf-8 sequence");
  // The page must pass the same destination policy as the plugin's own requests, and the
  // normalised URL that was checked is the one opened, not the plugin's text.
  auto checked = net::check_destination_url(call.plugin().state().allowed_hosts, text);
  if (!checked) return failure_reply(checked.error().text());
  ListenerSlot* slot = pending_of(call.plugin());
  if (!slot || !*slot) return failure_reply("oauth_loopback_start was not called first");
  if ((*slot)->browser_opened) return failure_reply("a browser was already opened for this loopback listener");
  // Paid when a process was started, by a budget that can pay for it.
  if (call.plugin().fuel_left() < static_cast<std::int64_t>(browser_open_fuel)) return fail_without_code(std::string(fuel_exhausted_text));
  // `browser_opened` is set only after this succeeds, so a plugin may try again after a failed
  // opening.
  if (auto opened = open_in_browser(*checked); !opened)
    return failure_reply(fmt::format("failed to open browser: {}", opened.error()));
  (*slot)->browser_opened = true;
  TRY(call.charge(browser_open_fuel));
  return Json{{"ok", true}};
}

ErrorOr<void> loopback_start(HostCall& call, const wi::Values&, wi::Values& results) {
  // Checked before the socket is bound, so a module that fails the check leaves no listener
  // behind. The other three calls also check first.
  TRY(require_guest_memory(call));
  return reply_json(call, results, start_reply(call.plugin(), 0));
}

ErrorOr<void> loopback_start_on_port(HostCall& call, const wi::Values& params, wi::Values& results) {
  TRY(require_guest_memory(call));
  std::uint32_t port = param_u32(params, 0);
  // A number that is no port falls back to 0, meaning any free port. A bare cast would quietly
  // turn 70000 into 4464.
  return reply_json(call, results, start_reply(call.plugin(), port < 65536 ? static_cast<std::uint16_t>(port) : 0));
}

ErrorOr<void> open_browser(HostCall& call, const wi::Values& params, wi::Values& results) {
  TRY(require_guest_memory(call));
  Bytes url = TRY(call.copy_from_guest(param_u32(params, 0), param_u32(params, 1)));
  return reply_json(call, results, TRY(open_reply(call, url)));
}

ErrorOr<void> loopback_wait(HostCall& call, const wi::Values& params, wi::Values& results) {
  TRY(require_guest_memory(call));
  return reply_json(call, results, TRY(wait_reply(call, param_u32(params, 0))));
}

// A port or a timeout in seconds is passed as a single i32, a URL as pointer and length; each call
// returns an i64 for its JSON reply.
const HostFunctionRegistration registration{
    HostPermission::OAuth,
    {
        {"oauth_loopback_start", wi::FuncType({}, {host_i64}), loopback_start},
        {"oauth_loopback_start_on_port", wi::FuncType({host_i32}, {host_i64}), loopback_start_on_port},
        {"oauth_open_browser", wi::FuncType({host_i32, host_i32}, {host_i64}), open_browser},
        {"oauth_loopback_wait", wi::FuncType({host_i32}, {host_i64}), loopback_wait},
    }};

}  // namespace

bool oauth_authorizing() { return authorizing.load(std::memory_order_acquire); }

// Marks the token and returns without waiting; the wait notices at its next check. `cancelled` is
// set later, by wait_reply, so a cancel with no wait running leaves authorization_cancelled
// unchanged.
void cancel_oauth_wait() {
  std::lock_guard lock(pending_mutex);
  if (pending_wait) pending_wait->store(true, std::memory_order_release);
}

bool authorization_cancelled() { return cancelled.load(std::memory_order_acquire); }
void clear_authorization_cancelled() { cancelled.store(false, std::memory_order_release); }

std::string_view oauth_completion_page() { return completion_page; }

}  // namespace corvane::plugin
