// URLs a plugin asks the host to fetch, under its allowed hosts, and the
// remote addresses a person types for the engine.
#include "fuzz_support.hpp"

#include "plugin/net_host.hpp"
#include "zarn_client/remotes.hpp"

#include <string>
#include <vector>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  // The first line is the URL, the following lines the allowed hosts.
  std::string_view url = text.substr(0, text.find('\n'));
  std::vector<std::string> allowed;
  for (std::size_t at = url.size(); at < text.size();) {
    std::size_t end = text.find('\n', at + 1);
    if (end == std::string_view::npos) end = text.size();
    if (end > at + 1) allowed.emplace_back(text.substr(at + 1, end - at - 1));
    at = end;
  }
  if (auto normalised = net::check_destination_url(allowed, url)) {
    // Normalising is idempotent: the normal form passes the policy as it is.
    auto again = net::check_destination_url(allowed, *normalised);
    fuzz::require(again && *again == *normalised, "a normalised URL normalises to itself");
  }
  for (const std::string& host : allowed) (void)net::host_is_allowed(host, allowed);
  (void)net::is_public_address(url);
  (void)parse_remote_url(url);
  return 0;
}
