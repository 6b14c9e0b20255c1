/*
 * Checks how a request path becomes a served page file: the path is normalised, looked up in a
 * small table of stored files with fallbacks, and answered with a body, a content type and, for
 * HTML, a content security policy. The tests share one constant page object built from the arrays
 * below, so they do not depend on each other or on an order. Failures come back as error values
 * whose text is checked.
 */
#include "shell/page_assets.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace corvane {
namespace {

constexpr std::array<std::uint8_t, 20> entry_html{0x1b, 0x1a, 0x00, 0xf8, 0x25, 0x79, 0x7c, 0xe0, 0x52, 0x90,
                                                  0x4d, 0x84, 0x49, 0x0c, 0x32, 0x61, 0xe6, 0xe4, 0xca, 0x03};
constexpr std::array<std::uint8_t, 16> about_html{0x1b, 0x0b, 0x00, 0xf8, 0x25, 0x79, 0x7c, 0xe0,
                                                  0x4a, 0x90, 0x4d, 0xca, 0x86, 0x66, 0x3a, 0x06};
constexpr std::array<std::uint8_t, 15> docs_html{0x0b, 0x05, 0x80, 0x3c, 0x70, 0x3e, 0x64, 0x6f,
                                                 0x63, 0x73, 0x3c, 0x2f, 0x70, 0x3e, 0x03};
constexpr std::array<std::uint8_t, 23> script_js{0x0b, 0x09, 0x80, 0x65, 0x78, 0x70, 0x6f, 0x72, 0x74, 0x20, 0x63, 0x6f,
                                                 0x6e, 0x73, 0x74, 0x20, 0x78, 0x20, 0x3d, 0x20, 0x31, 0x3b, 0x03};
constexpr std::array<std::uint8_t, 16> style_css{0x1b, 0x0d, 0x00, 0xf8, 0xa5, 0xf6, 0xfa, 0x52,
                                                 0x10, 0x45, 0x1c, 0xa9, 0x11, 0x82, 0x61, 0xa1};
// The first five bytes of entry_html, cut off there, so reading this entry runs out of input
// before a body is complete.
constexpr std::array<std::uint8_t, 5> broken{0x1b, 0x1a, 0x00, 0xf8, 0x25};

const std::array<EmbeddedAsset, 6> files{{
    {"/index.html", "text/html", entry_html},
    {"/about.html", "text/html", about_html},
    {"/docs/index.html", "text/html", docs_html},
    {"/assets/index-Ab12Cd34.js", "text/javascript", script_js},
    {"/assets/index-Ef56Gh78.css", "text/css", style_css},
    {"/assets/broken.js", "text/javascript", broken},
}};
const std::array<std::string_view, 2> hashes{"'sha256-one'", "'sha256-two'"};
// Keep this below files and hashes: objects at namespace scope in one file are initialised in the
// order they are written, and page is built from both.
const PageAssets page{files, hashes};

TEST(ShellAssets, RequestPathsAreNormalised) {
  struct Case {
    std::string_view request, expected;
  };
  // A trailing slash is dropped, except that the root becomes the entry page. Escapes turn into
  // raw bytes, so %E6%97%A5 gives three UTF-8 bytes. A percent sign without two hex digits after
  // it stays as sent.
  for (auto [request, expected] : std::array<Case, 7>{{
           {"", "/index.html"},
           {"/", "/index.html"},
           {"/settings/", "/settings"},
           {"/a%20b.js", "/a b.js"},
           {"/%E6%97%A5", "/\xE6\x97\xA5"},
           {"/bad%zz", "/bad%zz"},
           {"/end%4", "/end%4"},
       }})
    EXPECT_EQ(normalize_asset_request(request), expected) << request;
}

TEST(ShellAssets, LookupFallsBackToHtmlThenIndexThenEntry) {
  struct Case {
    std::string_view request, served, body;
  };
  // For /about the name plus .html is found; /docs has no such file, so its index.html is taken;
  // /settings has neither and gets the entry page. A missing script also gets the entry page, not
  // an error.
  for (auto [request, served, body] : std::array<Case, 8>{{
           {"/", "/index.html", "<!doctype html><p>entry</p>"},
           {"/about", "/about.html", "<p>about</p>"},
           {"/docs/", "/docs/index.html", "<p>docs</p>"},
           {"/docs", "/docs/index.html", "<p>docs</p>"},
           {"/settings", "/index.html", "<!doctype html><p>entry</p>"},
           {"/assets/missing-00000000.js", "/index.html", "<!doctype html><p>entry</p>"},
           {"/assets/index-Ab12Cd34.js", "/assets/index-Ab12Cd34.js", "export const x = 1;"},
           {"/assets/index-Ef56Gh78.css", "/assets/index-Ef56Gh78.css", "body{margin:0}"},
       }}) {
    auto asset = serve_page_asset(page, request);
    ASSERT_TRUE(asset) << request << ": " << asset.error();
    EXPECT_EQ(asset->path, served) << request;
    EXPECT_EQ(asset->body, body) << request;
  }
}

TEST(ShellAssets, OnlyHtmlCarriesThePolicyAndEveryFileItsType) {
  // No file has this path, so this shows that a fallback answer carries the policy too.
  auto html = serve_page_asset(page, "/settings");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->content_type, "text/html");
  ASSERT_TRUE(html->content_security_policy);
  EXPECT_EQ(*html->content_security_policy, content_security_policy(hashes));

  auto script = serve_page_asset(page, "/assets/index-Ab12Cd34.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy);
  auto style = serve_page_asset(page, "/assets/index-Ef56Gh78.css");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->content_type, "text/css");
  EXPECT_FALSE(style->content_security_policy);
}

TEST(ShellAssets, PolicyHasTenDirectivesWithTheHashesAfterSelf) {
  EXPECT_EQ(content_security_policy(hashes),
            "base-uri 'none'; connect-src 'self' ipc: http://ipc.localhost; default-src 'self'; "
            "font-src 'self' data:; form-action 'none'; frame-ancestors 'none'; "
            "img-src 'self' data: asset: http://asset.localhost; object-src 'none'; "
            "script-src 'self' 'sha256-one' 'sha256-two'; style-src 'self' 'unsafe-inline'");
  // Without hashes the separator follows 'self' directly, so an empty list leaves no extra space.
  EXPECT_NE(content_security_policy({}).find("; script-src 'self'; "), std::string::npos);
}

TEST(ShellAssets, FailuresAreReportedNotServed) {
  auto corrupt = serve_page_asset(page, "/assets/broken.js");
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().text().find("truncated"), std::string::npos) << corrupt.error();

  const PageAssets empty{};
  // With no files there is not even an entry page to fall back on.
  auto nothing = serve_page_asset(empty, "/index.html");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "the page was not embedded in this build");
}

}  // namespace
}  // namespace corvane
