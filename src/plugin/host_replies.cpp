#include "plugin/host_replies.hpp"

#include "plugin/files.hpp"
#include "plugin/instance.hpp"

#include <unicode/utf8.h>

namespace corvane::plugin {

ErrorOr<void> require_guest_memory(HostCall& call) {
  if (!call.plugin().memory_export("memory")) return fail("plugin does not export memory");
  return {};
}

ErrorOr<void> reply_bytes(HostCall& call, wabt::interp::Values& results, std::span<const std::uint8_t> bytes) {
  results[0] = wabt::interp::Value::Make(static_cast<std::uint64_t>(TRY(call.write_into_guest(bytes))));
  return {};
}

ErrorOr<void> reply_json(HostCall& call, wabt::interp::Values& results, const nlohmann::json& reply) {
  // A text member may carry bytes from outside; they are replaced, never
  // allowed to abort the call.
  std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return reply_bytes(call, results, as_bytes(text));
}

nlohmann::json failure_reply(std::string_view error) {
  return nlohmann::json{{"error", std::string(error)}, {"ok", false}};
}

std::string lossy_text(std::span<const std::uint8_t> bytes) {
  auto length = static_cast<std::int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  for (std::int32_t at = 0; at < length;) {
    std::int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes.data(), at, length, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(reinterpret_cast<const char*>(bytes.data()) + start, static_cast<std::size_t>(at - start));
  }
  return out;
}

bool is_utf8(std::string_view text) {
  auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace corvane::plugin
