#include "plugin/host_replies.hpp"

#include "plugin/files.hpp"
#include "plugin/instance.hpp"

namespace corvane::plugin {

ErrorOr<void> require_guest_memory(HostCall& call) {
  if (!call.plugin().memory_export("memory")) return fail_without_code("plugin does not export memory");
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

}  // namespace corvane::plugin
