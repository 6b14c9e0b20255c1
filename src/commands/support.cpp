// Command bodies of the support form.

#include "core/dispatcher.hpp"
#include "core/support.hpp"

namespace corvane {
namespace {

using nlohmann::json;

ErrorOr<json> support_environment_command(const CommandCall&) { return json(support_environment_line()); }

ErrorOr<json> send_support_message_command(const CommandCall& call) {
  // Bound into locals: a TRY failing inside the braced initializer would
  // skip the destructors of the members already built.
  auto category = TRY(call.arg<std::string>("category"));
  auto message = TRY(call.arg<std::string>("message"));
  auto include_environment = TRY(call.arg<bool>("includeEnvironment"));
  auto locale = TRY(call.optional_arg<std::string>("locale"));
  SupportMessage request{.category = std::move(category),
                         .message = std::move(message),
                         .include_environment = include_environment,
                         .locale = std::move(locale)};
  TRY(send_support_message(configured_support_endpoint(), request));
  return json(nullptr);
}

const CommandRegistration registration{{
    {"support_environment", support_environment_command},
    {"send_support_message", send_support_message_command},
}};

}  // namespace
}  // namespace corvane
