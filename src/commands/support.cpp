// Command bodies of the support form.

#include "core/dispatcher.hpp"
#include "core/support.hpp"

namespace corvane {
namespace {

using nlohmann::json;

ErrorOr<json> support_environment_command(const CommandCall&) { return json(support_environment_line()); }

ErrorOr<json> send_support_message_command(const CommandCall& call) {
  SupportMessage request{
      .category = TRY(call.arg<std::string>("category")),
      .message = TRY(call.arg<std::string>("message")),
      .include_environment = TRY(call.arg<bool>("includeEnvironment")),
      .locale = TRY(call.optional_arg<std::string>("locale")),
  };
  TRY(send_support_message(configured_support_endpoint(), request));
  return json(nullptr);
}

const CommandRegistration registration{{
    {"support_environment", support_environment_command},
    {"send_support_message", send_support_message_command},
}};

}  // namespace
}  // namespace corvane
