/*
 * Drives the OAuth loopback listener through the hostcalls-a guest and checks what the browser,
 * the plugin and the host each see. A test starts the listener, takes the port from the redirect
 * URI, plays the browser with raw sockets and reads the outcome from the guest's "wait" call.
 * Since wait blocks until a redirect, a timeout or a cancel, whatever has to happen meanwhile runs
 * on a second thread. The browser opener is set through a free function, not on the plugin, so the
 * fixture clears it after each test.
 */
#include "plugin/oauth_loopback.hpp"
#include "plugin_host_fixture.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

using namespace corvane;
using namespace corvane::testkit;
using nlohmann::json;

namespace {

// Sends the bytes to the loopback port and answers everything the listener
// sent back before it closed.
std::string exchange(int port, const std::string& request, bool close_sending = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect comes back as ordinary text, so a test can prove that a listener is gone by
  // comparing with "connect failed".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closing just the sending half tells the listener that no more input will come, while the reply
  // can still be read. With false the listener sees an open connection that stays quiet.
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buffer[4096];
  // The reply may arrive in several pieces; zero (the listener closed) or a negative result (an
  // error) ends the loop.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

int port_of(const std::string& redirect_uri) {
  auto colon = redirect_uri.rfind(':');
  return std::stoi(redirect_uri.substr(colon + 1));
}

class PluginHostOAuth : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    install("hostcalls-a");
    plugin = start("hostcalls-a");
    ASSERT_TRUE(plugin);
  }
  void TearDown() override {
    // The openers set by the tests capture locals of the test body by reference, so none may stay
    // set for a later test.
    plugin::set_browser_opener(nullptr);
    PluginHostFixture::TearDown();
  }

  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns an int.
  int start_listener() {
    auto reply = json::parse(call0(*plugin, "start"));
    EXPECT_EQ(reply["ok"], true) << reply;
    std::string uri = reply["redirect_uri"];
    EXPECT_TRUE(uri.starts_with("http://127.0.0.1:") && uri.ends_with("/callback")) << uri;
    return port_of(uri);
  }

  std::unique_ptr<plugin::PluginInstance> plugin;
};

}  // namespace

TEST_F(PluginHostOAuth, TheBrowserComesBackWithTheRawQuery) {
  int port = start_listener();
  std::mutex mutex;
  std::vector<std::string> opened, answers;
  std::thread browser;
  plugin::set_browser_opener([&](const std::string& url) -> ErrorOr<void> {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    // The requests get their own thread because the opener runs inside the open_browser call. The
    // test reaches wait only after the opener has returned, so waiting for the listener's answers
    // here would hold that up.
    browser = std::thread([&, port] {
      std::string icon = exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string post = exchange(port, "POST /callback?code=1 HTTP/1.1\r\n\r\n");
      std::string lower = exchange(port, "get /callback?code=1 HTTP/1.1\r\n\r\n");
      std::string slash = exchange(port, "GET /callback/?code=1 HTTP/1.1\r\n\r\n");
      // No line end follows and the sending side is closed, so the request can never be completed.
      // It expects a 400, unlike the complete but unsuitable requests before it.
      std::string cut = exchange(port, "GET /callback?code=1");
      std::string done = exchange(port, "GET /callback?code=a%20b&state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::lock_guard lock(mutex);
      answers = {icon, post, lower, slash, cut, done};
    });
    return {};
  });
  // The host is given in mixed case here; the opener must receive it in lower case, as the check
  // on opened shows.
  EXPECT_EQ(call(*plugin, "open_browser", "https://API.test/authorize?client=c"), R"({"ok":true})");
  // The query is handed over undecoded, with %20 intact. It also shows that the five refused
  // requests did not end the wait.
  EXPECT_EQ(call(*plugin, "wait", u32(20)), R"({"ok":true,"query":"code=a%20b&state=x"})");
  // Joining first makes it sound to read opened and answers without the lock, and a std::thread
  // destroyed while joinable would terminate the process.
  browser.join();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://api.test/authorize?client=c"}));
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(answers.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], not_found) << i;
  EXPECT_EQ(answers[4], "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answers[5], "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 875\r\n"
                        "Connection: close\r\n\r\n" + std::string(plugin::oauth_completion_page()));
  // Pins the page to the length written out in the expected header above; a change to the page's
  // size means changing both numbers.
  EXPECT_EQ(plugin::oauth_completion_page().size(), 875u);
  EXPECT_FALSE(plugin::oauth_authorizing());
  // The listener went with the wait.
  EXPECT_EQ(exchange(port, "GET /callback HTTP/1.1\r\n\r\n"), "connect failed");
}

TEST_F(PluginHostOAuth, AnEmptyQueryAndTheOrderOfCalls) {
  EXPECT_EQ(call(*plugin, "wait", u32(1)), R"({"error":"oauth_loopback_start was not called first","ok":false})");
  int first = start_listener();
  // A second start replaces the first listener instead of failing, so the first port refuses
  // connections and the wait serves the second.
  int second = start_listener();
  EXPECT_EQ(exchange(first, "GET /callback HTTP/1.1\r\n\r\n"), "connect failed");
  auto browser = std::async(std::launch::async, [&] { return exchange(second, "GET /callback HTTP/1.1\r\n\r\n"); });
  // A callback without a question mark still counts as the redirect and gives an empty query, not
  // an error.
  EXPECT_EQ(call(*plugin, "wait", u32(20)), R"({"ok":true,"query":""})");
  EXPECT_TRUE(browser.get().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(PluginHostOAuth, TimeOutAndCancel) {
  start_listener();
  // A zero timeout runs out at once. Timing out must leave the cancelled mark unset, so callers
  // can tell the two endings apart.
  EXPECT_EQ(call(*plugin, "wait", u32(0)), R"({"error":"timed out waiting for the browser redirect","ok":false})");
  EXPECT_FALSE(plugin::authorization_cancelled());

  start_listener();
  // The largest 32-bit timeout keeps the wait from ending by itself, so its return can only be due
  // to the cancel.
  auto waiting = std::async(std::launch::async, [&] { return call(*plugin, "wait", u32(0xffffffffu)); });
  while (!plugin::oauth_authorizing()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto cancelled_at = std::chrono::steady_clock::now();
  plugin::cancel_oauth_wait();
  EXPECT_EQ(waiting.get(), R"({"error":"authorization was cancelled","ok":false})");
  // The bound shows that a running wait notices the cancel promptly instead of sleeping through a
  // long interval.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(400));
  EXPECT_TRUE(plugin::authorization_cancelled());
  EXPECT_FALSE(plugin::oauth_authorizing());

  // A cancel before the wait is seen at its first check; a new start clears the mark.
  start_listener();
  EXPECT_FALSE(plugin::authorization_cancelled());
  plugin::cancel_oauth_wait();
  EXPECT_EQ(call(*plugin, "wait", u32(30)), R"({"error":"authorization was cancelled","ok":false})");
}

TEST_F(PluginHostOAuth, ASilentBrowserGetsABadRequestAfterThreeSeconds) {
  int port = start_listener();
  auto silent = std::async(std::launch::async, [port] {
    auto started = std::chrono::steady_clock::now();
    // Connects, sends nothing and leaves the sending side open, so the listener gets no end of
    // input and has to give up on its own.
    std::string answer = exchange(port, "", false);
    return std::make_pair(answer, std::chrono::steady_clock::now() - started);
  });
  // Five seconds outlast the roughly three spent on the silent connection. The 400 does not finish
  // the wait, which goes on to its own timeout.
  auto waited = std::async(std::launch::async, [&] { return call(*plugin, "wait", u32(5)); });
  auto [answer, took] = silent.get();
  EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The clock starts before the connect; 2900 leaves 100 ms of slack below three seconds.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_EQ(waited.get(), R"({"error":"timed out waiting for the browser redirect","ok":false})");
}

TEST_F(PluginHostOAuth, PortsAndBrowserRefusals) {
  auto taken = json::parse(call0(*plugin, "start"));
  int port = port_of(taken["redirect_uri"]);
  auto other = start("hostcalls-a");
  ASSERT_TRUE(other);
  auto clash = json::parse(call(*other, "start_on_port", u32(static_cast<std::uint32_t>(port))));
  EXPECT_EQ(clash["ok"], false);
  EXPECT_TRUE(clash["error"].get<std::string>().starts_with(fmt::format("failed to bind loopback listener on port {}: ", port)))
      << clash;
  // 70000 is above 65535, the highest port, yet the start is expected to succeed rather than
  // report an error. The same holds for 0xffffffff below, the bit pattern of -1.
  auto any = json::parse(call(*other, "start_on_port", u32(70000)));
  EXPECT_EQ(any["ok"], true) << any;
  auto minus_one = json::parse(call(*other, "start_on_port", u32(0xffffffffu)));
  EXPECT_EQ(minus_one["ok"], true) << minus_one;

  // Stays false through the three refusals, which proves that the URL checks come before the
  // opener is called.
  bool opened = false;
  plugin::set_browser_opener([&](const std::string&) -> ErrorOr<void> {
    opened = true;
    return {};
  });
  EXPECT_EQ(call(*plugin, "open_browser", "http://127.0.0.1:8080/"),
            R"({"error":"blocked: only https destinations are allowed","ok":false})");
  EXPECT_EQ(call(*plugin, "open_browser", "https://elsewhere.test/"),
            R"({"error":"blocked: elsewhere.test is not in the plugin's allowed_hosts","ok":false})");
  // The byte 0xff cannot occur in UTF-8, so the URL is refused before its scheme or host matters.
  EXPECT_TRUE(json::parse(call(*plugin, "open_browser", "\xff"))["error"].get<std::string>().starts_with("invalid utf-8 url: "));
  EXPECT_FALSE(opened);
  plugin::set_browser_opener([](const std::string&) -> ErrorOr<void> { return fail_without_code("no such program"); });
  EXPECT_EQ(call(*plugin, "open_browser", "https://api.test/"),
            R"({"error":"failed to open browser: no such program","ok":false})");
}
