/*
 * Follows a support message from its fields to the service's answer. The first tests build the
 * request body or map error codes without a network; the SupportServer tests post to an HTTPS
 * server on the loopback address, running in a thread of the test process. Its handler stores what
 * arrived and replies with what the test has set, and both sides reach that shared state under one
 * mutex. The certificates come from /usr/bin/openssl, which must exist, and are made once for the
 * whole suite.
 */
#include "core/support.hpp"

#include "run_program.hpp"
#include "temp_dir.hpp"

#include <httplib.h>

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace corvane {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Repeats a string, not a char, so that a character of several UTF-8 bytes can be the unit.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Builds the body with no environment block and no locale unless asked, so most tests name just
// the two fields they are about.
ErrorOr<json> body_of(std::string category, std::string message, bool environment = false,
                      std::optional<std::string> locale = std::nullopt) {
  return build_support_body({std::move(category), std::move(message), environment, std::move(locale)});
}

TEST(SupportEnvironment, NamesThisBuild) {
#ifdef NDEBUG
  // NDEBUG decides which branch is compiled. The version is spelled out in both, so a new version
  // has to be entered twice.
  EXPECT_EQ(support_environment_line(), "Corvane 0.2.1 (release) / linux x86_64");
#else
  EXPECT_EQ(support_environment_line(), "Corvane 0.2.1 (debug) / linux x86_64");
#endif
}

TEST(SupportMessageChecks, CategoriesAreComparedExactly) {
  // Unlike the message, the category is not trimmed or case-folded. The message "x" is valid, so a
  // refusal here can only come from the category.
  for (const char* refused : {"Bug", " bug", "bug ", "", "feature"})
    EXPECT_EQ(testkit::error_of(body_of(refused, "x")), "invalidRequest::unknown category") << refused;
  for (const char* accepted : {"license", "payment", "refund", "bug", "other"})
    EXPECT_TRUE(body_of(accepted, "x")) << accepted;
}

TEST(SupportMessageChecks, BlankMessagesAreRefusedAlsoWithTheEnvironment) {
  // U+3000 is the ideographic space, white space outside ASCII; a check of ASCII blanks alone
  // would take this message as having content.
  EXPECT_EQ(testkit::error_of(body_of("bug", " \n\t\u3000 ")), "invalidRequest::the message is empty");
  // Blankness has to be judged before the environment block is added, since the block itself is
  // not blank.
  EXPECT_EQ(testkit::error_of(body_of("bug", " \n\t\u3000 ", true)), "invalidRequest::the message is empty");
}

TEST(SupportMessageChecks, TheLimitCountsCharactersAndTheEnvironmentBlock) {
  const std::size_t block = 6 + support_environment_line().size();  // "\n\n---\n" and the line
  ASSERT_EQ(block, 44u);
  const std::string too_long = "messageTooLong::the message is too long";
  EXPECT_TRUE(body_of("bug", repeat("a", 2000)));
  EXPECT_EQ(testkit::error_of(body_of("bug", repeat("a", 2001))), too_long);
  // Each of these characters takes three bytes in UTF-8, so 6000 bytes pass a limit of 2000:
  // characters are counted, not bytes.
  EXPECT_TRUE(body_of("bug", repeat("あ", 2000)));
  // The message and the block share the one limit. Here they add up to exactly 2000 and pass; one
  // more letter makes 2001 and is refused.
  EXPECT_TRUE(body_of("bug", repeat("a", 2000 - block), true));
  EXPECT_EQ(testkit::error_of(body_of("bug", repeat("a", 2001 - block), true)), too_long);
}

TEST(SupportMessageChecks, TrimsTheMessageAndAppendsTheEnvironment) {
  // White space goes from both ends only; the empty line inside the message stays. The block
  // follows the trimmed text, so the blanks after "line two" do not end up in front of it.
  auto body = body_of("other", "  line one\n\nline two \u3000\n", true);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["message"], "line one\n\nline two\n\n---\n" + support_environment_line());
  EXPECT_EQ(body_of("other", " x ")->at("message"), "x");
}

TEST(SupportMessageChecks, LocaleMapsToJapaneseOrEnglishOnly) {
  // Case and outer blanks do not matter, and a region after `-` or `_` is dropped, so "EN_us"
  // gives "en". The language must match as a whole: "english" begins with "en" but maps to
  // nothing.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"ja-JP", "ja"}, {"en_US", "en"}, {"EN_us", "en"}, {" ja ", "ja"}, {"ja", "ja"},
      {"fr", std::nullopt}, {"english", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [locale, expected] : cases) {
    json body = json::object();
    add_locale_field(body, locale);
    // With its default of "", value() turns a missing field into a failed comparison instead of an
    // exception. An unsupported locale must leave the field out altogether, not set it to null or
    // an empty string.
    if (expected) EXPECT_EQ(body.value("locale", ""), *expected) << locale.value_or("(none)");
    else EXPECT_FALSE(body.contains("locale")) << locale.value_or("(none)");
  }
}

TEST(SupportErrors, CodesReachThePageInLowerCamelCase) {
  // An underscore is dropped and the letter after it raised; a digit stays as it is, hence
  // httpError503. Doubled and trailing underscores leave nothing behind, and a code without
  // underscores comes back unchanged.
  EXPECT_EQ(snake_to_lower_camel("rate_limited"), "rateLimited");
  EXPECT_EQ(snake_to_lower_camel("http_error_503"), "httpError503");
  EXPECT_EQ(snake_to_lower_camel("message__too_long_"), "messageTooLong");
  EXPECT_EQ(snake_to_lower_camel("invalidRequest"), "invalidRequest");
  // The service's own code is used only if the body is a JSON object whose `error` is a string.
  // HTML, a number in that place or an array falls back to `http_error_` and the status.
  EXPECT_EQ(http_error_code(429, R"({"error":"rate_limited"})"), "rate_limited");
  EXPECT_EQ(http_error_code(500, "<html>oops</html>"), "http_error_500");
  EXPECT_EQ(http_error_code(400, R"({"error":7})"), "http_error_400");
  EXPECT_EQ(http_error_code(400, R"(["error"])"), "http_error_400");
}

TEST(SupportSend, WithoutAConfiguredServiceAnswersNotConfiguredAfterTheChecks) {
  ApiEndpoint none;
  // Both the category and the endpoint are unusable here, and the category is what gets reported:
  // the message is checked before the configuration.
  EXPECT_EQ(testkit::error_of(send_support_message(none, {"Bug", "x"})), "invalidRequest::unknown category");
  EXPECT_EQ(error_code(testkit::error_of(send_support_message(none, {"bug", "x"}))), "notConfigured");
}

// A certificate authority and a loopback server certificate made for the
// test run only.
struct TestCertificates {
  // Must stay declared before the paths: members are initialised in declaration order, and the
  // paths are built from dir.
  testkit::TempDir dir;
  fs::path ca, cert, key;

  TestCertificates() : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    // The client connects to an IP address, so the certificate must list that address as a subject
    // alternative name. The stream is a temporary that closes at the end of the statement, so the
    // file is complete before openssl reads it.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    // The three runs depend on each other: the authority's key and certificate first, then the
    // server's key and signing request, then the signature that joins the two. With `-nodes` the
    // keys are stored without a passphrase, so nothing prompts for one.
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir / "ca.key").string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=corvane test ca", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
         "-out", (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    run({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey",
         (dir / "ca.key").string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile",
         (dir / "ext.cnf").string()});
  }

  // A method of its own because ASSERT_EQ returns from the function it stands in and so needs one
  // that returns void, which a constructor does not count as.
  void run(const std::vector<std::string>& args) {
    auto result = testkit::run_program("/usr/bin/openssl", args, {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string()}, "");
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
};

class SupportServer : public ::testing::Test {
 protected:
  // Shared by the tests of the suite to save the openssl runs. The other members belong to one
  // fixture object, and GoogleTest makes a new one for each test, so counters and answers start
  // afresh.
  static inline TestCertificates* certificates = nullptr;
  static void SetUpTestSuite() { certificates = new TestCertificates; }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

  // The order matters: the handler is in place before the server listens, and the port is bound
  // before the thread starts, so endpoint() can name it. The wait at the end makes sure that a
  // test, or stop() in TearDown, meets a server that is already running.
  void SetUp() override {
    server = std::make_unique<httplib::SSLServer>(certificates->cert.c_str(), certificates->key.c_str());
    ASSERT_TRUE(server->is_valid());
    server->Post(std::string(support_contact_path), [this](const httplib::Request& request, httplib::Response& response) {
      // The handler runs on one of the server's threads while the test's thread sets answers and
      // reads results.
      std::lock_guard lock(mutex);
      received_body = request.body;
      received_type = request.get_header_value("content-type");
      ++requests;
      response.status = answer_status;
      response.set_content(answer_body, "application/json");
    });
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until the server is stopped, so it needs a thread of its own.
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Stopping first lets listen_after_bind return; joining first would wait forever.
    server->stop();
    thread.join();
  }

  // Names the test's own authority as the one to trust; without it the server's certificate has no
  // known issuer.
  ApiEndpoint endpoint() const {
    return {.base_url = fmt::format("https://127.0.0.1:{}", port), .ca_file = certificates->ca};
  }

  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Guards the received fields, the request counter and the answer to give.
  std::mutex mutex;
  std::string received_body, received_type;
  int requests = 0;
  int answer_status = 200;
  std::string answer_body = "{}";
};

TEST_F(SupportServer, SendsTheExactCompactBody) {
  ASSERT_TRUE(send_support_message(endpoint(), {"bug", "x", false, "en"}));
  std::lock_guard lock(mutex);
  // The plain json type sorts its keys, which puts locale between category and message, and the
  // compact form has no blanks.
  EXPECT_EQ(received_body, R"({"category":"bug","locale":"en","message":"x"})");
  EXPECT_EQ(received_type, "application/json");
}

TEST_F(SupportServer, KeepsNonAsciiTextAsUtf8) {
  ASSERT_TRUE(send_support_message(endpoint(), {"other", " 返金について\nよろしく ", false, std::nullopt}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(received_body, R"({"category":"other","message":"返金について\nよろしく"})");
}

TEST_F(SupportServer, AnswersBecomeResultsOrErrorTexts) {
  struct Case {
    int status;
    std::string body;
    std::string expected_code;  // empty: success
  };
  // A success status is not enough: the body must also parse as JSON, so 200 with an empty body is
  // an invalidResponse. For a failure status the body's own code wins, and without a usable one
  // the status makes the code, as 503 becomes httpError503.
  const std::vector<Case> cases = {
      {200, "{}", ""},
      {201, R"({"id":1})", ""},
      {200, "", "invalidResponse"},
      {200, "not json", "invalidResponse"},
      {429, R"({"error":"rate_limited"})", "rateLimited"},
      {400, R"({"error":"message_too_long"})", "messageTooLong"},
      {500, "<html>broken</html>", "httpError500"},
      {503, "", "httpError503"},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before the message is sent. The handler takes the same
      // mutex, so holding it while waiting for the answer would block both sides.
      std::lock_guard lock(mutex);
      answer_status = c.status;
      answer_body = c.body;
    }
    auto sent = send_support_message(endpoint(), {"bug", "hello"});
    if (c.expected_code.empty()) EXPECT_TRUE(sent) << c.status << " " << c.body;
    else EXPECT_EQ(error_code(testkit::error_of(sent)), c.expected_code) << c.status << " " << c.body;
  }
}

TEST_F(SupportServer, RefusesAServerItsAuthoritiesDoNotVouchFor) {
  ApiEndpoint untrusted = endpoint();
  untrusted.ca_file.clear();
  EXPECT_EQ(error_code(testkit::error_of(send_support_message(untrusted, {"bug", "x"}))), "serviceUnreachable");
  std::lock_guard lock(mutex);
  // The handler was never reached, so the refusal came before any message was handed over.
  EXPECT_EQ(requests, 0);
}

TEST_F(SupportServer, RefusesPlainHttp) {
  ApiEndpoint plain = endpoint();
  // Only the scheme differs from the working endpoint.
  plain.base_url = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_EQ(error_code(testkit::error_of(send_support_message(plain, {"bug", "x"}))), "serviceUnreachable");
}

TEST(SupportSend, AServerThatNeverAnswersTimesOutAsUnreachable) {
  // A bare listening socket on which accept is never called. The kernel completes the TCP
  // connection by itself, so the client connects and then waits for a TLS reply that never comes,
  // until its 500 ms run out.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at 0, so the system picked one at bind; getsockname reads it back, in
  // network byte order, hence the ntohs below.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ApiEndpoint silent{.base_url = fmt::format("https://127.0.0.1:{}", ntohs(address.sin_port)),
                     .timeout = std::chrono::milliseconds(500)};
  // The listener is closed before the result is asserted, because a failing ASSERT returns from
  // the test at once.
  auto sent = send_support_message(silent, {"bug", "x"});
  ::close(listener);
  ASSERT_FALSE(sent);
  EXPECT_EQ(error_code(sent.error()), "serviceUnreachable");
}

}  // namespace
}  // namespace corvane
