// The header lines of an HTTPS reply, read on a plugin's behalf and handed
// to it inside a JSON reply.
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/net_host.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  net::ReplyHeaders reply;
  // The transfer hands over one line at a time, its line end included.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    reply.add_line(text.substr(at, end - at));
    at = end;
  }
  for (const auto& [name, value] : reply.headers) {
    for (char c : name) fuzz::require(!(c >= 'A' && c <= 'Z'), "header names are lower-case");
    fuzz::require(base::is_valid_utf8(value), "header values are UTF-8");
    fuzz::require(value.empty() || (value.front() != ' ' && value.back() != ' '), "header values are trimmed");
  }
  return 0;
}
