// http_request, http_request_binary and retry_sleep_ms of module "corvane".

#include "base/base64.hpp"
#include "core/strict_json.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/instance.hpp"
#include "plugin/net_host.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace corvane::net {
namespace {

namespace wi = wabt::interp;
using plugin::Bytes;
using plugin::HostCall;
using Ordered = nlohmann::ordered_json;

// `body_base64` stays empty for the binary form, whose body follows the metadata as raw bytes.
struct RequestWire {
  std::string url;
  std::string method;
  Headers headers;
  std::string body_base64;
};

// Each header is an array of exactly two strings. Order and repeated names are kept, which an
// object keyed by name could not do.
ErrorOr<Headers> read_headers(const json::Value& value) {
  Headers out;
  for (const json::Value& pair : TRY(value.items())) {
    auto items = TRY(pair.items());
    if (items.size() != 2) return fail(pair.error(fmt::format("invalid length {}, expected a tuple of size 2", items.size())));
    // Each TRY on a line of its own: g++ does not destroy the first value of a
    // call's arguments when a later TRY returns from among them.
    std::string name = TRY(items[0].string());
    std::string text = TRY(items[1].string());
    out.emplace_back(std::move(name), std::move(text));
  }
  return out;
}

// `with_body` reads the JSON form, else the metadata of the binary form.
ErrorOr<RequestWire> read_request(const json::Value& root, bool with_body) {
  std::string_view record = with_body ? "struct HttpRequestWire" : "struct BinaryHttpRequestWire";
  RequestWire wire;
  // A record may also come as an array of its members in order. The JSON form takes 2 to 4
  // elements and the binary form 2 or 3; members left off the end stay empty, so three elements in
  // the JSON form mean no body.
  if (root.node().kind == json::Kind::Array) {
    auto items = TRY(root.items());
    std::size_t most = with_body ? 4 : 3;
    if (items.size() < 2 || items.size() > most)
      return fail(root.error(fmt::format("invalid length {}, expected {} with {} elements", items.size(), record, most)));
    wire.url = TRY(items[0].string());
    wire.method = TRY(items[1].string());
    if (items.size() > 2) wire.headers = TRY(read_headers(items[2]));
    if (items.size() > 3) wire.body_base64 = TRY(items[3].string());
    return wire;
  }
  // The object form: these readers capture `wire` by reference, each fills one member, and a value
  // of the wrong type leaves through TRY.
  auto url = [&](const json::Value& member) -> ErrorOr<void> {
    wire.url = TRY(member.string());
    return {};
  };
  auto method = [&](const json::Value& member) -> ErrorOr<void> {
    wire.method = TRY(member.string());
    return {};
  };
  auto headers = [&](const json::Value& member) -> ErrorOr<void> {
    wire.headers = TRY(read_headers(member));
    return {};
  };
  auto body = [&](const json::Value& member) -> ErrorOr<void> {
    wire.body_base64 = TRY(member.string());
    return {};
  };
  if (with_body)
    TRY(root.fields(record, {{"url", true, url}, {"method", true, method}, {"headers", false, headers}, {"body_base64", false, body}}));
  else
    TRY(root.fields(record, {{"url", true, url}, {"method", true, method}, {"headers", false, headers}}));
  return wire;
}

// Headers go out as an array of pairs because a name may repeat, as with several "set-cookie"
// lines. The ordered type keeps the members in the order they are added, and json_reply puts the
// body after them.
Ordered response_meta(const HttpResponse& response) {
  Ordered out = Ordered::object();
  out["ok"] = true;
  out["status"] = response.status;
  Ordered headers = Ordered::array();
  for (const auto& [name, value] : response.headers) headers.push_back(Ordered::array({name, value}));
  out["headers"] = std::move(headers);
  return out;
}

// A failed request is ordinary data to the plugin: the host call itself succeeds and "ok" tells
// the two cases apart.
Ordered failure_meta(std::string_view error) {
  Ordered out = Ordered::object();
  out["ok"] = false;
  out["error"] = std::string(error);
  return out;
}

// Error text can carry bytes that are not UTF-8. With `replace` they become replacement
// characters, where the default handling would throw.
std::string compact(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

// Gives a plain string, because each failure on the way, from parsing to transport, is turned into
// a reply with "ok" false.
std::string json_reply(std::span<const std::uint8_t> input, const std::vector<std::string>& allowed_hosts) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto wire = json::read_record(text, [](const json::Value& root) { return read_request(root, true); });
  if (!wire) return compact(failure_meta(fmt::format("invalid http_request input: {}", wire.error())));
  // Sending nothing in place of an unreadable body could overwrite remote
  // data with an empty one.
  auto body = base::base64_decode(wire->body_base64);
  if (!body) return compact(failure_meta("invalid http_request input: body_base64 is not valid base64"));
  auto response = build_http_request(allowed_hosts, wire->url, wire->method, wire->headers, *body);
  if (!response) return compact(failure_meta(response.error().text()));
  Ordered out = response_meta(*response);
  // Base64 adds a third, so a body at the limit of 67108864 bytes becomes about 89.5 million
  // characters. The binary form avoids this.
  out["body_base64"] = base::base64_encode(response->body);
  return compact(out);
}

// Lays out four length bytes, lowest first, then the JSON, then the raw body up to the end. JSON
// of 300 bytes starts with 44, 1, 0, 0, since 300 is 1 * 256 + 44. The body needs no length of its
// own.
Bytes framed(const Ordered& meta, std::span<const std::uint8_t> body) {
  std::string text = compact(meta);
  auto length = static_cast<std::uint32_t>(text.size());
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes binary_reply(std::span<const std::uint8_t> input, const std::vector<std::string>& allowed_hosts) {
  if (input.size() < 4) return framed(failure_meta("invalid binary http_request framing"), {});
  // The request uses the same layout as framed. The bytes are widened before shifting, so a high
  // top byte cannot reach the sign bit of an int.
  std::uint32_t meta_size = std::uint32_t(input[0]) | std::uint32_t(input[1]) << 8 | std::uint32_t(input[2]) << 16 |
                    std::uint32_t(input[3]) << 24;
  // The 4 is taken from the input size, which is known to be at least 4 here, rather than added to
  // the claimed length, which could wrap near 4294967295.
  if (input.size() - 4 < meta_size) return framed(failure_meta("truncated binary http_request metadata"), {});
  std::string_view text(reinterpret_cast<const char*>(input.data()) + 4, meta_size);
  auto wire = json::read_record(text, [](const json::Value& root) { return read_request(root, false); });
  if (!wire) return framed(failure_meta(fmt::format("invalid binary http_request input: {}", wire.error())), {});
  // Whatever follows the metadata is the body, possibly nothing. It is passed as a view into
  // `input`, which outlives the request.
  auto response = build_http_request(allowed_hosts, wire->url, wire->method, wire->headers, input.subspan(4 + meta_size));
  if (!response) return framed(failure_meta(response.error().text()), {});
  return framed(response_meta(*response), response->body);
}

ErrorOr<void> http_request(HostCall& call, const wi::Values& params, wi::Values& results) {
  // The two parameters are the position and length of the input in guest memory. A range that
  // cannot be copied fails the host call, unlike a bad request, which gets a reply.
  Bytes input = TRY(call.copy_from_guest(plugin::param_u32(params, 0), plugin::param_u32(params, 1)));
  std::string reply = json_reply(input, call.plugin().state().allowed_hosts);
  return plugin::reply_bytes(call, results, plugin::as_bytes(reply));
}

ErrorOr<void> http_request_binary(HostCall& call, const wi::Values& params, wi::Values& results) {
  Bytes input = TRY(call.copy_from_guest(plugin::param_u32(params, 0), plugin::param_u32(params, 1)));
  return plugin::reply_bytes(call, results, binary_reply(input, call.plugin().state().allowed_hosts));
}

ErrorOr<void> retry_sleep_ms(HostCall& call, const wi::Values& params, wi::Values&) {
  // Shortened to what the use has left of its sleep limit; once that is
  // spent, a sleep returns at once and the plugin's own retry count ends it.
  auto& allowance = call.plugin().state().sleep_left;
  // One call asks for at most 60 s. With 5000 ms asked and 1200 ms left, the sleep is 1200 ms and
  // the allowance drops to zero. The lower bound keeps a negative allowance from giving a negative
  // sleep.
  auto asked = std::chrono::milliseconds(std::min<std::uint32_t>(plugin::param_u32(params, 0), 60'000));
  auto granted = std::max(std::min(asked, allowance), std::chrono::milliseconds::zero());
  allowance -= granted;
  auto ms = static_cast<std::uint32_t>(granted.count());
  // nanosleep writes the time still to go back into `left`, so a signal neither shortens the sleep
  // nor starts it over. For 1500 ms it starts as 1 s and 500000000 ns.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
  while (ms > 0 && ::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return {};
}

using plugin::host_i32;
using plugin::host_i64;

// The two request functions take a pointer and a length and give back an i64 for the reply; the
// sleep returns nothing to the guest.
const plugin::HostFunctionRegistration registration{
    plugin::HostPermission::Network,
    {
        {"http_request", wi::FuncType({host_i32, host_i32}, {host_i64}), http_request},
        {"http_request_binary", wi::FuncType({host_i32, host_i32}, {host_i64}), http_request_binary},
        {"retry_sleep_ms", wi::FuncType({host_i32}, {}), retry_sleep_ms},
    }};

}  // namespace
}  // namespace corvane::net
