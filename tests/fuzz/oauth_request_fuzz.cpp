// The first line of a request to the OAuth loopback listener: any local
// process can connect to it while a plugin waits for the browser.
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "plugin/oauth_loopback.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line = fuzz::text_of(data, size);
  auto query = plugin::read_callback_request(line);
  if (!query) {
    fuzz::require(query.error() == "400 Bad Request" || query.error() == "404 Not Found", "a refusal is one of two statuses");
    return 0;
  }
  fuzz::require(line.starts_with("GET /callback"), "only the callback path is taken");
  fuzz::require(base::is_valid_utf8(*query), "the query handed to the plugin is UTF-8");
  fuzz::require(query->find(' ') == std::string::npos, "the query ends at the first blank");
  return 0;
}
