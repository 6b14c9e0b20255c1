// The destination policy and the public-address rule.

#include "plugin/net_host.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace corvane::net {

// Being weak, this definition gives way to an ordinary one linked into the same program. Without
// one, the null result makes refuse_private_address use the system resolver and the plain address
// rule.
__attribute__((weak)) NetTestSeams* net_test_seams() { return nullptr; }

namespace {

constexpr std::string_view invalid_url = "blocked: the destination is not a valid URL";

// Changes only A to Z, whatever the locale, and leaves bytes of multi-byte characters as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Browsers read a backslash in the authority and path of a special URL as a
// "/", so "https://localhost\\@example.com/" goes to localhost; the check
// must see the host that a request would reach.
std::string backslashes_as_slashes(std::string text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return text;
  // Schemes compare without regard to case, so "HTTPS" counts as special too.
  const std::string scheme = lower_ascii(std::string_view(text).substr(0, colon));
  constexpr std::string_view special[] = {"http", "https", "ws", "wss", "ftp", "file"};
  if (std::find(std::begin(special), std::end(special), scheme) == std::end(special)) return text;
  auto end = text.find_first_of("?#", colon);
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(colon),
               end == std::string::npos ? text.end() : text.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  return text;
}

// The domain in ASCII as browsers map it (UTS #46: full-width and other
// compatibility forms fold, letters lower-case, others become "xn--"), so
// "ＬＯＣＡＬＨＯＳＴ" is checked as the "localhost" it reaches. None when
// the name cannot be mapped or maps to characters no host name holds.
std::optional<std::string> domain_to_ascii(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status), uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  // A mapped name that does not fit makes ICU report a buffer overflow through status, which the
  // test below turns into none; it is never cut short.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Two channels report trouble: status for failures of the call itself, info.errors for faults of
  // the name. Both have to be tested, since a faulty name can leave status at success.
  auto length = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<std::int32_t>(host.size()), out.data(),
                                       static_cast<std::int32_t>(out.size()), &info, &status);
  // Lengths and hyphen placement are not checked by browsers either.
  constexpr std::uint32_t lenient = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~lenient) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // The options do not ask ICU for the strict host-name rules, so ASCII such as a space or "%" can
  // come through the mapping and is refused here. Upper case needs no place in the set, as the
  // mapping has already lowered it.
  bool plain = std::all_of(out.begin(), out.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (!plain || out.empty()) return std::nullopt;
  return out;
}

// "localhost" and its sub-domains name this machine whatever DNS says.
bool is_loopback_name(std::string_view name) {
  // A fully qualified name may end in one dot, so "localhost." counts as well. The dot in
  // ".localhost" keeps "notlocalhost" out. The name must already be lower case, as domain_to_ascii
  // leaves it.
  if (name.ends_with(".")) name.remove_suffix(1);
  return name == "localhost" || name.ends_with(".localhost");
}

// Owns one libcurl URL object for the length of a check. The pointer is null when libcurl could
// not allocate it, so it has to be tested before use.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }

  // The part, or none when the URL has no such part.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    CURLUcode code = curl_url_get(url, part, &text, flags);
    // libcurl may hand back text with a failure (a host whose IDN
    // conversion fails), so what it hands back is freed either way.
    std::unique_ptr<char, decltype(&curl_free)> owned(text, curl_free);
    if (code != CURLUE_OK || !text) return std::nullopt;
    return std::string(text);
  }
};

// A WHATWG host whose last label is a number is parsed as an IPv4 address
// ("127.1", "0x7f.1"), so it is one even when it is not dotted-quad.
bool looks_like_ipv4(std::string_view host) {
  if (host.ends_with(".")) host.remove_suffix(1);
  auto dot = host.rfind('.');
  // Only the last label decides: "127.1" gives "1" and is an address, while "1.example.com" gives
  // "com" and is not.
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (last.starts_with("0x") || last.starts_with("0X")) {
    // A bare "0x" also counts as a number, because all_of holds for an empty range.
    return std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == network;
}

std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Reads four bytes, highest first, into the same host order as v4; the offset must be at most 12.
std::uint32_t embedded_v4(const std::array<std::uint8_t, 16>& address, int at) {
  return (std::uint32_t(address[at]) << 24) | (std::uint32_t(address[at + 1]) << 16) | (std::uint32_t(address[at + 2]) << 8) | address[at + 3];
}

// The list may hold at most 16 bytes, since the index follows it without a check of its own.
bool has_prefix(const std::array<std::uint8_t, 16>& address, std::initializer_list<std::uint8_t> bytes) {
  std::size_t at = 0;
  for (std::uint8_t byte : bytes)
    if (address[at++] != byte) return false;
  return true;
}

}  // namespace

bool is_public_ipv4(std::uint32_t address) {
  struct Range {
    std::uint32_t network;
    int bits;
  } blocked[] = {
      {v4(0, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
      {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},   {v4(240, 0, 0, 0), 4},
  };
  for (const Range& range : blocked)
    if (in_v4(address, range.network, range.bits)) return false;
  return true;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& address) {
  // IPv4-compatible (::a.b.c.d, which covers :: and ::1), IPv4-mapped and
  // the well-known NAT64 prefix carry an IPv4 address in the last 32 bits;
  // 6to4 carries one right after its prefix.
  if (has_prefix(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return is_public_ipv4(embedded_v4(address, 12));
  if (has_prefix(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return is_public_ipv4(embedded_v4(address, 12));
  if (has_prefix(address, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return is_public_ipv4(embedded_v4(address, 12));
  if (has_prefix(address, {0x20, 0x02})) return is_public_ipv4(embedded_v4(address, 2));
  if (has_prefix(address, {0, 0x64, 0xff, 0x9b, 0, 0x01})) return false;  // local-use NAT64
  if (has_prefix(address, {0x20, 0x01, 0, 0})) return false;              // Teredo
  if (has_prefix(address, {0x20, 0x01, 0x0d, 0xb8})) return false;        // documentation
  // The mask keeps the top two bits of the second byte, so the ten-bit prefix covers fe80 to febf;
  // the next line takes fec0 to feff the same way.
  if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) return false;          // link-local
  if (address[0] == 0xfe && (address[1] & 0xc0) == 0xc0) return false;          // site-local
  // Clearing the lowest bit lets one comparison cover both 0xfc and 0xfd.
  if ((address[0] & 0xfe) == 0xfc) return false;                          // unique local
  if (address[0] == 0xff) return false;                                   // multicast
  return true;
}

bool is_public_address(std::string_view text) {
  std::string address(text);
  in_addr four{};
  // inet_pton takes only full dotted-quad text and stores it in network order, so ntohl is needed
  // before the range test.
  if (::inet_pton(AF_INET, address.c_str(), &four) == 1) return is_public_ipv4(ntohl(four.s_addr));
  in6_addr six{};
  if (::inet_pton(AF_INET6, address.c_str(), &six) == 1) {
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), six.s6_addr, 16);
    return is_public_ipv6(bytes);
  }
  // Text that is neither kind of address, such as a host name, is not public.
  return false;
}

// Only the host is lowered here, so entries have to be written in lower case, and in "xn--" form
// for international names. An empty list allows nothing.
bool host_is_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts) {
  std::string name = lower_ascii(host);
  for (const std::string& entry : allowed_hosts) {
    if (entry.size() >= 2 && entry.starts_with("*.")) {
      std::string_view suffix = std::string_view(entry).substr(1);  // ".example.com"
      // "*.example.com" admits "a.example.com" and "a.b.example.com", but not "example.com" or
      // "notexample.com". The first size test stops a bare "*." from admitting names that end in a
      // dot.
      if (suffix.size() > 1 && name.size() > suffix.size() && name.ends_with(suffix)) return true;
      continue;
    }
    if (name == entry) return true;
  }
  return false;
}

// Judges the URL by its text alone, without a DNS lookup; where the name leads is for
// refuse_private_address to decide. The result is the rebuilt URL, not the caller's text.
ErrorOr<std::string> check_destination_url(const std::vector<std::string>& allowed_hosts, std::string_view url) {
  UrlHandle parsed;
  std::string text = backslashes_as_slashes(std::string(url));
  // c_str() would end at an embedded NUL, so libcurl would parse a shorter URL than the one given.
  // CURLU_NON_SUPPORT_SCHEME lets unfamiliar schemes parse, so that they get the https message
  // below.
  if (!parsed.url || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos ||
      curl_url_set(parsed.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail_without_code(std::string(invalid_url));
  auto scheme = parsed.get(CURLUPART_SCHEME);
  // Decoded so that "%6cocalhost" is checked as "localhost".
  auto host = parsed.get(CURLUPART_HOST, CURLU_URLDECODE);
  if (!scheme || !host || host->empty()) return fail_without_code(std::string(invalid_url));
  if (lower_ascii(*scheme) != "https") return fail_without_code("blocked: only https destinations are allowed");
  auto user = parsed.get(CURLUPART_USER);
  if ((user && !user->empty()) || parsed.get(CURLUPART_PASSWORD))
    return fail_without_code("blocked: credentials in the URL are not allowed");
  auto port = parsed.get(CURLUPART_PORT);
  if (port && *port != "443") return fail_without_code("blocked: only the standard https port is allowed");
  // An IPv6 literal keeps its brackets in libcurl's host part. It is caught before the mapping,
  // which would refuse it with the less exact invalid-URL message.
  if (host->starts_with("[")) return fail_without_code("blocked: the destination must be a host name, not an IP address");
  auto ascii = domain_to_ascii(*host);
  if (!ascii) return fail_without_code(std::string(invalid_url));
  const std::string& name = *ascii;
  // Runs on the mapped name, so digits written in full-width form are already plain ones. This and
  // the loopback test precede the allow-list, so no entry there can admit such a host.
  if (looks_like_ipv4(name)) return fail_without_code("blocked: the destination must be a host name, not an IP address");
  if (is_loopback_name(name)) return fail_without_code("blocked: the destination is a loopback host");
  if (!host_is_allowed(name, allowed_hosts)) return fail_without_code(fmt::format("blocked: {} is not in the plugin's allowed_hosts", name));
  // The normalised form: what is sent is exactly this text.
  if (curl_url_set(parsed.url, CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(parsed.url, CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.url, CURLUPART_PORT, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.url, CURLUPART_USER, nullptr, 0) != CURLUE_OK)
    return fail_without_code(std::string(invalid_url));
  auto normalised = parsed.get(CURLUPART_URL);
  if (!normalised) return fail_without_code(std::string(invalid_url));
  return *normalised;
}

// Returns the public addresses of the host in resolver order, without duplicates. Private ones are
// dropped, and the call fails only when none remain. A caller that looked the name up again could
// get addresses that were never checked here.
ErrorOr<std::vector<std::string>> refuse_private_address(std::string_view host, std::uint16_t port) {
  std::vector<std::string> resolved;
  NetTestSeams* seams = net_test_seams();
  // The seam replaces the lookup alone; its addresses still go through the filter below.
  if (seams && seams->resolve) {
    resolved = seams->resolve(host);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string name(host), service = std::to_string(port);
    int failed = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (failed != 0) return fail_without_code(fmt::format("failed to resolve {}: {}", name, ::gai_strerror(failed)));
    // Taken over only after success, since a failed lookup leaves no list to free.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
    for (addrinfo* at = list; at; at = at->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = at->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr);
      if ((at->ai_family == AF_INET || at->ai_family == AF_INET6) && ::inet_ntop(at->ai_family, raw, text, sizeof text))
        resolved.emplace_back(text);
    }
  }
  std::vector<std::string> kept;
  for (std::string& address : resolved) {
    bool loopback_allowed = seams && seams->loopback_is_public && (address == "127.0.0.1" || address == "::1");
    if ((loopback_allowed || is_public_address(address)) &&
        std::find(kept.begin(), kept.end(), address) == kept.end())
      kept.push_back(std::move(address));
  }
  if (kept.empty()) return fail_without_code("blocked: the destination does not resolve to a public address");
  return kept;
}

}  // namespace corvane::net
