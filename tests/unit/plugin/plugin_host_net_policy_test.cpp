/*
 * Checks the rules that decide where a plugin may send a request, without a server or any network
 * traffic. The URL check either returns the address in normal form or names the first rule that
 * was broken. The host list and the address ranges are then tested on their own, with values on
 * both sides of their limits. Last comes the building of a request, which has to refuse bad
 * methods and headers before it connects.
 */
#include "plugin/net_host.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

using namespace corvane::net;

namespace {

// Returns the normalised URL or the error text, so one expected string covers both outcomes.
std::string checked(const std::vector<std::string>& allowed, std::string_view url) {
  auto result = check_destination_url(allowed, url);
  return result ? *result : result.error().text();
}

}  // namespace

TEST(PluginHostNetPolicy, DestinationChecksInOrder) {
  // The first entry matches that host alone. The second matches names at any depth below
  // example.org, but not example.org itself.
  const std::vector<std::string> allowed{"api.example.com", "*.example.org"};
  // Where a URL breaks two rules, the expected text shows which is checked first: user:pw with
  // port 8443 reports the credentials, and localhost reports loopback although it is not in the
  // list either. Port 443 is the default and is dropped from the result. The short form 127.1 is
  // read as an IPv4 address, as browsers do. A full-width slash folds to a plain one, which a host
  // name cannot contain.
  struct Case {
    std::string_view url;
    std::string expected;
  } cases[] = {
      {"HTTPS://API.Example.COM/v1/files?q=1", "https://api.example.com/v1/files?q=1"},
      {"https://api.example.com:443/x", "https://api.example.com/x"},
      {"https://api.example.com:8443/x", "blocked: only the standard https port is allowed"},
      {"http://api.example.com/x", "blocked: only https destinations are allowed"},
      {"ftp://api.example.com/x", "blocked: only https destinations are allowed"},
      {"https://user@api.example.com/", "blocked: credentials in the URL are not allowed"},
      {"https://:secret@api.example.com/", "blocked: credentials in the URL are not allowed"},
      {"https://user:pw@api.example.com:8443/", "blocked: credentials in the URL are not allowed"},
      {"https://192.0.2.10/", "blocked: the destination must be a host name, not an IP address"},
      {"https://[2001:db8::1]/", "blocked: the destination must be a host name, not an IP address"},
      {"https://127.1/", "blocked: the destination must be a host name, not an IP address"},
      {"https://example.org/", "blocked: example.org is not in the plugin's allowed_hosts"},
      {"https://a.example.org/", "https://a.example.org/"},
      {"https://a.b.example.org/x", "https://a.b.example.org/x"},
      {"https://evil-api.example.com/", "blocked: evil-api.example.com is not in the plugin's allowed_hosts"},
      {"https://api.example.com.evil.net/", "blocked: api.example.com.evil.net is not in the plugin's allowed_hosts"},
      // Read as a browser reads them: a backslash ends the authority, and
      // full-width or other compatibility forms fold to the name reached.
      {"https://localhost\\@example.com/", "blocked: the destination is a loopback host"},
      {"https://ＬＯＣＡＬＨＯＳＴ/", "blocked: the destination is a loopback host"},
      {"https://ｌｏｃａｌｈｏｓｔ/", "blocked: the destination is a loopback host"},
      {"https://localhost/", "blocked: the destination is a loopback host"},
      {"https://%6c%6fcalhost/", "blocked: the destination is a loopback host"},
      {"https://app.localhost./", "blocked: the destination is a loopback host"},
      {"https://api.example.com\\v1\\files", "https://api.example.com/v1/files"},
      {"https://ａｐｉ.example.com/x", "https://api.example.com/x"},
      {"https://bücher.example.org/", "https://xn--bcher-kva.example.org/"},
      {"https://１９２.０.２.１０/", "blocked: the destination must be a host name, not an IP address"},
      {"https://api.example.com／x/", "blocked: the destination is not a valid URL"},
      {"not a url", "blocked: the destination is not a valid URL"},
      {"/relative/path", "blocked: the destination is not a valid URL"},
      {"", "blocked: the destination is not a valid URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(checked(allowed, c.url), c.expected) << c.url;
}

TEST(PluginHostNetPolicy, AllowedHostEntries) {
  // Letter case is ignored when names are compared.
  EXPECT_TRUE(host_is_allowed("API.example.com", {"api.example.com"}));
  EXPECT_FALSE(host_is_allowed("example.com", {"*.example.com"}));
  EXPECT_TRUE(host_is_allowed("a.example.com", {"*.example.com"}));
  // The dot belongs to the pattern: aexample.com ends in example.com but not in .example.com.
  EXPECT_FALSE(host_is_allowed("aexample.com", {"*.example.com"}));
  // A wildcard needs a name after its dot. Neither "*." nor a lone "*" opens the list to every
  // host.
  EXPECT_FALSE(host_is_allowed("a.example.com", {"*."}));
  EXPECT_FALSE(host_is_allowed("anything", {"*"}));
  EXPECT_FALSE(host_is_allowed("a.example.com", {}));
  EXPECT_TRUE(host_is_allowed("b.example.com", {"x.test", "*.example.com"}));
}

TEST(PluginHostNetPolicy, PublicAddressRule) {
  const char* blocked[] = {
      "0.1.2.3", "10.0.0.5", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1", "172.16.0.1",
      "172.31.255.255", "192.0.0.8", "192.0.2.10", "192.168.1.1", "198.18.0.1", "198.19.255.255", "198.51.100.7",
      "203.0.113.9", "224.0.0.1", "239.255.255.255", "240.0.0.1", "255.255.255.255",
      "::", "::1", "fe80::1", "febf::1", "fc00::1", "fdff::1", "ff02::1", "2001:db8::1",
      "::ffff:192.168.1.1", "::ffff:127.0.0.1", "64:ff9b::10.0.0.1",
      // Forms that carry a private IPv4 address or reach one indirectly.
      "::127.0.0.1", "::10.0.0.1", "2002:c0a8:0101::1", "2002:7f00:1::", "fec0::1", "feff::1",
      "2001::1", "2001:0:4136:e378:8000:63bf:3fff:fdd2", "64:ff9b:1::8.8.8.8",
      "not an address", "",
  };
  for (const char* address : blocked) EXPECT_FALSE(is_public_address(address)) << address;
  const char* public_addresses[] = {
      "8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.0", "172.15.255.255", "172.32.0.0", "192.0.1.1",
      "192.169.0.1", "198.17.255.255", "198.20.0.0", "223.255.255.255",
      "2606:4700:4700::1111", "2a00:1450::1", "::ffff:8.8.8.8", "64:ff9b::8.8.8.8", "::8.8.8.8",
      "2002:0808:0808::1", "2001:1::1", "2001:db9::1", "fe7f::1",
  };
  for (const char* address : public_addresses) EXPECT_TRUE(is_public_address(address)) << address;
}

TEST(PluginHostNetPolicy, RedirectsAndRequestsAreCheckedBeforeAnythingIsSent) {
  const std::vector<std::string> allowed{"api.example.com"};
  // The destination check is part of building a request, so a caller cannot leave it out.
  EXPECT_EQ(corvane::testkit::error_of(build_http_request(allowed, "http://api.example.com/", "GET", {}, {})),
            "blocked: only https destinations are allowed");
  auto refused = [&](std::string_view method, const Headers& headers) {
    auto result = build_http_request(allowed, "https://api.example.com/", method, headers, {});
    return result ? std::string("sent") : result.error().text();
  };
  // A method is a single token, so a space in it, or an empty one, is refused.
  EXPECT_TRUE(refused("GE T", {}).starts_with("http request failed: ")) << refused("GE T", {});
  EXPECT_TRUE(refused("", {}).starts_with("http request failed: "));
  // The HTTP client sets these headers itself, because they control framing and the connection.
  // The mixed spelling in the list shows that names are matched without regard to case.
  for (const char* name : {"Host", "content-length", "Transfer-Encoding", "Connection", "Upgrade", "TE", "Expect",
                           "Proxy-Authorization"})
    EXPECT_NE(refused("GET", {{name, "x"}}).find("may not be set by a plugin"), std::string::npos) << name;
  // A line break inside a value would start a header line of its own, so the request is refused
  // and the value is not trimmed.
  EXPECT_TRUE(refused("GET", {{"X-A", "b\r\nHost: evil"}}).starts_with("http request failed: "));
  EXPECT_TRUE(refused("GET", {{"Bad Name", "v"}}).starts_with("http request failed: "));
}
