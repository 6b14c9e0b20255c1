/*
 * Sends real HTTPS requests from a plugin to a server in the same process, so that policy,
 * redirects, decoding and framing are tested together. The suite first makes a certificate
 * authority and a server certificate. SetUp then starts the server and sets the test seams so that
 * any name leads to the loopback address and the server's own port, and starts the plugin last.
 * TearDown clears the seams and stops the server before it joins the thread. Tests use either the
 * JSON form of the call or the binary one, which carries the body as plain bytes.
 */
#include "base/base64.hpp"
#include "error_of.hpp"
#include "plugin/net_host.hpp"
#include "plugin_host_fixture.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

using namespace corvane;
using namespace corvane::testkit;
using nlohmann::json;
namespace fs = std::filesystem;

namespace corvane::net {

// The seams of this test program: names resolve to a loopback server that
// a test certificate authority vouches for.
NetTestSeams* net_test_seams() {
  // There is one object for the whole process: SetUp fills it, TearDown resets it, and the
  // networking code reads the same one.
  static NetTestSeams seams;
  return &seams;
}

}  // namespace corvane::net

namespace {

// Makes a short-lived authority and a server certificate signed by it, using the openssl program.
// The steps depend on one another: the authority's key and certificate, then the server's key and
// request, then the signing, which needs all of them.
struct TestCertificates {
  // Declared first because the paths below are built from it; the files vanish with it.
  TempDir dir;
  fs::path ca, cert, key;

  TestCertificates() : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    // The host names go into a file because signing a request does not carry its extensions over
    // unless told to. The stream is a temporary, so the file is complete and closed before openssl
    // reads it.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:api.test,DNS:other.test,DNS:*.example.test\n";
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir / "ca.key").string(), "-out", ca.string(), "-days", "2", "-subj", "/CN=corvane plugin test ca", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
         "-out", (dir / "server.csr").string(), "-subj", "/CN=api.test"});
    run({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", ca.string(), "-CAkey", (dir / "ca.key").string(),
         "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", (dir / "ext.cnf").string()});
  }
  // ASSERT_EQ needs a function that returns void, which a constructor is not, so the check sits in
  // this helper.
  void run(const std::vector<std::string>& args) {
    auto result = run_program("/usr/bin/openssl", args, {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string()}, "");
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
};

std::string gzip(std::string_view text) {
  z_stream stream{};
  // The window value 31 is 15, the largest window, plus 16, which asks zlib for a gzip header and
  // trailer.
  deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets the single deflate call below finish the stream; the string is
  // then cut to what was written.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class PluginHostNet : public PluginHostFixture {
 protected:
  // Made once for the suite and shared by its tests. It is a pointer so that the temporary folder
  // is removed when the suite ends and not at program exit.
  static inline TestCertificates* certificates = nullptr;
  static void SetUpTestSuite() { certificates = new TestCertificates; }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

  void SetUp() override {
    PluginHostFixture::SetUp();
    server = std::make_unique<httplib::SSLServer>(certificates->cert.c_str(), certificates->key.c_str());
    ASSERT_TRUE(server->is_valid());
    server->Get("/ok", [](const httplib::Request&, httplib::Response& response) {
      // Two lines with the same name, to show that a repeated header is not merged or overwritten
      // on its way to the plugin.
      response.set_header("Set-Cookie", "a=1");
      response.set_header("Set-Cookie", "b=2");
      response.set_content("hello", "text/plain");
    });
    server->Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("nope", "text/plain");
    });
    server->Get("/empty", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    server->Get("/gzip", [](const httplib::Request& request, httplib::Response& response) {
      // Sends the request's Accept-Encoding back as a header, so that the test can see what the
      // client asked for.
      response.set_header("X-Asked", request.get_header_value("Accept-Encoding"));
      response.set_header("Content-Encoding", "gzip");
      response.set_content(gzip("squeezed text"), "text/plain");
    });
    server->Get("/big", [](const httplib::Request&, httplib::Response& response) {
      // One byte above the limit is the smallest body that has to be refused.
      response.set_content(std::string(net::max_response_body_bytes + 1, 'b'), "application/octet-stream");
    });
    // The handler keeps the bare pointer to location, so callers must pass a string that outlives
    // the server, as the literals below do.
    auto redirect = [this](const char* path, const char* location) {
      server->Get(path, [location](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", location);
      });
    };
    redirect("/to-other", "https://other.test/ok");
    redirect("/to-http", "http://api.test/ok");
    redirect("/to-sub", "https://a.example.test/ok");
    redirect("/loop", "https://api.test/loop");
    // Whether the connection this request came over is close-on-exec at the
    // client's end, which is in this same process.
    server->Get("/client-socket", [](const httplib::Request& request, httplib::Response& response) {
      std::string found = "not found";
      for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // The folder also lists files, pipes and its own handle; getsockname fails on those and
        // they are passed over.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET) continue;
        // The client's end is the socket whose local port is the remote port the server sees. The
        // server's end of the same connection has the server's port and does not match.
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != request.remote_port) continue;
        found = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) ? "close-on-exec" : "inherited by children";
      }
      response.set_content(found, "text/plain");
    });
    server->Put("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_header("X-Method", request.method);
      response.set_header("X-Length", request.get_header_value("Content-Length"));
      response.set_content(request.body, "application/octet-stream");
    });
    // Binding comes before the thread starts, so the port is known here and can go into the seams.
    // The loop after the thread waits until the server is running, so no request comes too early.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto& seams = *net::net_test_seams();
    // The first address is private and has to be passed over; the second is reached because
    // loopback counts as public while the next seam is set.
    seams.resolve = [](std::string_view) { return std::vector<std::string>{"10.0.0.5", "127.0.0.1"}; };
    seams.loopback_is_public = true;
    // The policy allows the standard port alone, so URLs carry no port and the server's real one
    // is put in when connecting.
    seams.connect_port = static_cast<std::uint16_t>(port);
    seams.extra_ca_file = certificates->ca.string();

    install("hostcalls-a");
    plugin = start("hostcalls-a");
    ASSERT_TRUE(plugin);
  }
  void TearDown() override {
    *net::net_test_seams() = {};
    // Stopping the server ends the listen call in the thread; joining first would wait forever.
    server->stop();
    thread.join();
    PluginHostFixture::TearDown();
  }

  json request(const json& wire) { return json::parse(call(*plugin, "http", wire.dump())); }

  // Builds the binary form: a 4-byte length, the metadata, then the body up to the end. With
  // metadata "[]" and no body that is u32(2) followed by two characters.
  std::string binary(std::string_view meta, std::string_view body) {
    return call(*plugin, "http_binary", u32(static_cast<std::uint32_t>(meta.size())) + std::string(meta) + std::string(body));
  }

  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::unique_ptr<plugin::PluginInstance> plugin;
};

}  // namespace

TEST_F(PluginHostNet, AnyStatusIsAResponseAndEveryHeaderLineIsKept) {
  auto ok = request({{"url", "https://API.test/ok"}, {"method", "GET"}});
  EXPECT_EQ(ok["ok"], true) << ok;
  EXPECT_EQ(ok["status"], 200);
  EXPECT_EQ(ok["body_base64"], base::base64_encode(plugin::as_bytes("hello")));
  std::vector<std::string> cookies;
  // Headers arrive as a list of name and value pairs, with names in lower case. An object could
  // hold just one of the two cookies.
  for (const auto& pair : ok["headers"])
    if (pair[0] == "set-cookie") cookies.push_back(pair[1]);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  // Compared as raw text to fix the order of the fields, with ok first and body_base64 last. The
  // body "nope" is bm9wZQ== in base64, and a 404 still has ok set to true.
  std::string raw = call(*plugin, "http", R"({"url":"https://api.test/missing","method":"GET"})");
  EXPECT_TRUE(raw.starts_with(R"({"ok":true,"status":404,"headers":[)")) << raw;
  EXPECT_TRUE(raw.ends_with(R"(,"body_base64":"bm9wZQ=="})")) << raw;
  auto empty = request({{"url", "https://api.test/empty"}, {"method", "GET"}});
  EXPECT_EQ(empty["status"], 204);
  EXPECT_EQ(empty["body_base64"], "");
}

TEST_F(PluginHostNet, TheConnectionIsNotHandedToPrograms) {
  // The server looks at the connection while it is still in use, so the answer describes the very
  // socket that carries this request.
  auto reply = request({{"url", "https://api.test/client-socket"}, {"method", "GET"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["body_base64"], base::base64_encode(plugin::as_bytes("close-on-exec")));
}

TEST_F(PluginHostNet, GzipIsAskedForAndDecoded) {
  auto reply = request({{"url", "https://api.test/gzip"}, {"method", "GET"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  // The plugin gets the unpacked text although the server sent gzip, so it does not have to decode
  // anything itself.
  EXPECT_EQ(reply["body_base64"], base::base64_encode(plugin::as_bytes("squeezed text")));
  bool asked = false;
  for (const auto& pair : reply["headers"])
    if (pair[0] == "x-asked") asked = pair[1] == "gzip";
  EXPECT_TRUE(asked) << reply;
}

TEST_F(PluginHostNet, RedirectsPassThePolicyOnEveryHop) {
  auto followed = request({{"url", "https://api.test/to-sub"}, {"method", "GET"}});
  EXPECT_EQ(followed["status"], 200) << followed;
  // Both targets would answer if they were contacted over HTTPS: other.test is in the certificate
  // and resolves like any other name. The refusal therefore comes from the policy, applied to the
  // redirect's target.
  for (const char* path : {"/to-other", "/to-http"}) {
    auto refused = request({{"url", std::string("https://api.test") + path}, {"method", "GET"}});
    EXPECT_EQ(refused["ok"], false) << refused;
    std::string error = refused["error"];
    EXPECT_TRUE(error.starts_with("http request failed: ")) << error;
    EXPECT_NE(error.find("blocked: "), std::string::npos) << error;
  }
  // The page points to itself and each hop is allowed, so it is the limit on the number of
  // redirects that ends this.
  auto loop = request({{"url", "https://api.test/loop"}, {"method", "GET"}});
  EXPECT_EQ(loop["error"], "http request failed: too many redirects");
}

TEST_F(PluginHostNet, OnlyPublicAddressesAreContacted) {
  // Without this seam neither resolved address is public, so none is left to try. The name itself
  // is allowed, which shows that the check on addresses is a separate one.
  net::net_test_seams()->loopback_is_public = false;
  auto refused = request({{"url", "https://api.test/ok"}, {"method", "GET"}});
  EXPECT_EQ(refused["error"], "http request failed: blocked: the destination does not resolve to a public address");
}

TEST_F(PluginHostNet, OversizeBodiesAndBadInputs) {
  // Calls the host's function directly with its own list of hosts. The limit of 67108864 bytes is
  // 64 times 1024 times 1024.
  auto big = net::build_http_request({"api.test"}, "https://api.test/big", "GET", {}, {});
  EXPECT_EQ(error_of(big), "http response body exceeds the 67108864 byte limit");
  // The body is decoded before anything is sent, so the error speaks of the input and not of the
  // request.
  auto bad = request({{"url", "https://api.test/echo"}, {"method", "PUT"}, {"body_base64", "not base64!"}});
  EXPECT_EQ(bad["error"], "invalid http_request input: body_base64 is not valid base64");
  auto missing = request({{"url", "https://api.test/ok"}});
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("invalid http_request input: ")) << missing;
  // A bare number is valid JSON but no request; the message names the type that was expected.
  auto typed = json::parse(call(*plugin, "http", "7"));
  EXPECT_NE(typed["error"].get<std::string>().find("struct HttpRequestWire"), std::string::npos) << typed;
  auto blocked = request({{"url", "https://elsewhere.test/"}, {"method", "GET"}});
  EXPECT_EQ(blocked, (json{{"ok", false}, {"error", "blocked: elsewhere.test is not in the plugin's allowed_hosts"}}));
}

TEST_F(PluginHostNet, BinaryFraming) {
  std::string meta = R"({"url":"https://api.test/echo","method":"PUT","headers":[["X-Note","n"]]})";
  // The length is given because the body starts with a NUL, which would otherwise end the string
  // at once. It shows that the body is carried by length and not as text.
  std::string reply = binary(meta, std::string("\0\1raw", 5));
  std::uint32_t n;
  // The reply has the same layout as the request: n bytes of JSON after the length, and whatever
  // follows is the body.
  std::memcpy(&n, reply.data(), 4);
  auto head = json::parse(reply.substr(4, n));
  EXPECT_EQ(head["ok"], true) << head;
  EXPECT_FALSE(head.contains("body_base64"));
  EXPECT_EQ(reply.substr(4 + n), std::string("\0\1raw", 5));

  // Hides the helper of the same name in this test. An error reply has no body, so the frame must
  // end exactly where its JSON does.
  auto error_of = [](const std::string& framed) {
    std::uint32_t length;
    std::memcpy(&length, framed.data(), 4);
    EXPECT_EQ(framed.size(), 4 + length);
    return json::parse(framed.substr(4))["error"].get<std::string>();
  };
  // Three bytes cannot hold the 4-byte length. In the next call the length says 10 but two bytes
  // follow, which is reported as truncated.
  EXPECT_EQ(error_of(call(*plugin, "http_binary", "abc")), "invalid binary http_request framing");
  EXPECT_EQ(error_of(call(*plugin, "http_binary", u32(10) + "{}")), "truncated binary http_request metadata");
  EXPECT_TRUE(error_of(binary("[]", "")).starts_with("invalid binary http_request input: "));

  std::string empty = binary(R"({"url":"https://api.test/empty","method":"GET"})", "");
  std::memcpy(&n, empty.data(), 4);
  // A response without a body ends right after its JSON, with no padding or marker.
  EXPECT_EQ(empty.size(), 4u + n);
}

TEST_F(PluginHostNet, RetrySleepIsBounded) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*plugin, "sleep", u32(0)), "");
  EXPECT_EQ(call(*plugin, "sleep", u32(30)), "");
  auto took = std::chrono::steady_clock::now() - started;
  // Just the lower bound is checked, on a clock that never goes back, so a slow machine cannot
  // make the test fail.
  EXPECT_GE(took, std::chrono::milliseconds(30));
}
