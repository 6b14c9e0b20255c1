/*
 * Turns the text of one call into its command name and arguments, giving the same error for every
 * refusal.
 */
#include "shell/bridge_message.hpp"

#include "core/message_json.hpp"

namespace corvane {

ErrorOr<BridgeCall> parse_bridge_call(std::string_view text) {
  auto message = parse_message_object(text, "bridge message");
  if (!message) return fail_without_code("invalid bridge message");
  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return fail_without_code("invalid bridge message");
  auto args = message->find("args");
  // Only missing args become {}; a null or an array is passed on as sent.
  return BridgeCall{cmd->get<std::string>(), args != message->end() ? std::move(*args) : nlohmann::json::object()};
}

}  // namespace corvane
