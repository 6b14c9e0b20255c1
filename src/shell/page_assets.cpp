/*
 * Turns a request path into an embedded file, decompressed and labelled for the response.
 * serve_page_asset normalizes the path, tries it against the table in several spellings, unpacks
 * the first match and adds the policy header when the match is HTML. The table's entries are views
 * into embedded data, and the result holds its own copies of the strings.
 */
#include "shell/page_assets.hpp"

#include "base/hex.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace corvane {
namespace {

const EmbeddedAsset* find_asset(const PageAssets& assets, std::string_view path) {
  auto it = std::ranges::find(assets.files, path, &EmbeddedAsset::path);
  return it == assets.files.end() ? nullptr : &*it;
}

// A prefix test, so a type with parameters such as "text/html; charset=utf-8" counts too.
bool is_html(std::string_view content_type) { return content_type.starts_with("text/html"); }

}  // namespace

std::string normalize_asset_request(std::string_view request_path) {
  // The slash goes before decoding: "/" becomes empty and ends as "/index.html", while an escaped
  // slash at the end, as in "/a%2F", survives as "/a/".
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded;
  decoded.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    // Both digits must lie inside the path: "%41" becomes "A", but "%4" at the end or "%zz" is
    // copied as it stands. Decoded text is not scanned again, so "%2541" yields "%41".
    if (request_path[i] == '%' && i + 2 < request_path.size()) {
      int high = base::hex_digit_value(request_path[i + 1]), low = base::hex_digit_value(request_path[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    decoded += request_path[i];
  }
  return decoded.empty() ? std::string("/index.html") : decoded;
}

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string script_src = "'self'";
  // The hashes are inserted as they come, so each must already carry its single quotes.
  for (auto hash : script_hashes) script_src += fmt::format(" {}", hash);
  const std::array<std::pair<std::string_view, std::string>, 10> directives{{
      {"base-uri", "'none'"},
      {"connect-src", "'self' ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: asset: http://asset.localhost"},
      {"object-src", "'none'"},
      {"script-src", script_src},
      {"style-src", "'self' 'unsafe-inline'"},
  }};
  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += fmt::format("{} {}", name, sources);
  }
  return header;
}

// Unpacks through a fixed buffer because the unpacked size is not known beforehand. An output of
// 100000 bytes takes two rounds, 65536 and then 34464.
ErrorOr<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail_without_code("brotli decoder could not be created");
  std::string out;
  // These two stay outside the loop since the decoder advances them; resetting them each round
  // would feed it the same input again.
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  std::array<std::uint8_t, 65536> buffer;
  while (true) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the round that reports success can also
    // carry the last bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered from the start, so a wish for more means the data ends too
    // early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail_without_code("embedded asset is truncated");
    return fail_without_code(fmt::format("embedded asset does not decompress: {}",
                            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

ErrorOr<ServedAsset> serve_page_asset(const PageAssets& assets, std::string_view request_path) {
  std::string path = normalize_asset_request(request_path);
  const EmbeddedAsset* asset = find_asset(assets, path);
  // A request for "/settings" tries "/settings", "/settings.html" and "/settings/index.html"
  // before the entry document. An unknown path therefore gets the entry page and not an error, and
  // the served path tells which entry matched.
  if (!asset) asset = find_asset(assets, path + ".html");
  if (!asset) asset = find_asset(assets, path + "/index.html");
  if (!asset) asset = find_asset(assets, "/index.html");
  if (!asset) return fail_without_code("the page was not embedded in this build");
  // Decompressed before the record is built: a TRY inside its braced
  // initializer would return past the strings already made, leaking them.
  auto body = TRY(brotli_decompress(asset->brotli));
  ServedAsset served{std::string(asset->path), std::string(asset->content_type), std::move(body), std::nullopt};
  if (is_html(asset->content_type)) served.content_security_policy = content_security_policy(assets.script_hashes);
  return served;
}

}  // namespace corvane
