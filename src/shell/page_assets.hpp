#pragma once
// The embedded page: files of the page build, each compressed on its own,
// served to every window through the application's own URI scheme, with
// the content security policy on HTML documents.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct EmbeddedAsset {
  std::string_view path;          // from the site root, with a leading "/"
  std::string_view content_type;  // fixed by the build from the file's extension
  std::span<const std::uint8_t> brotli;
};

struct PageAssets {
  std::span<const EmbeddedAsset> files;
  // "'sha256-…'" of every script of the page build, for every HTML document.
  std::span<const std::string_view> script_hashes;
};

inline constexpr std::string_view page_scheme = "corvane";
inline constexpr std::string_view page_entry_uri = "corvane://localhost/index.html";

struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML documents only
};

// One trailing "/" dropped and percent escapes decoded; empty stands for
// the entry document.
std::string normalize_asset_request(std::string_view request_path);

// The file, else the path with ".html", else with "/index.html", else the
// entry document; fails only when the table has no entry document or a
// stored file does not decompress.
ErrorOr<ServedAsset> serve_page_asset(const PageAssets& assets, std::string_view request_path);

// The policy header value, with the script hashes after "'self'".
std::string content_security_policy(std::span<const std::string_view> script_hashes);

ErrorOr<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace corvane
