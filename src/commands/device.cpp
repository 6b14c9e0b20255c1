// Command bodies of the device identity.

#include "core/device_identity.hpp"
#include "core/dispatcher.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Reads, renames and renews the identity of this device, each time answering with what the
// identity function returned.
ErrorOr<json> get_device_identity_command(const CommandCall& call) {
  return to_json_value(TRY(current_device_identity(call.app())));
}

ErrorOr<json> set_device_name_command(const CommandCall& call) {
  auto name = TRY(call.arg<std::string>("name"));
  return to_json_value(TRY(rename_device(call.app().paths().data_dir, app_device_sources(call.app()), name)));
}

ErrorOr<json> reset_device_identity_command(const CommandCall& call) {
  // The lock commands pass the device id to the cloud lock, so locks taken after a renewal carry
  // the new id.
  return to_json_value(TRY(renew_device_id(call.app().paths().data_dir, app_device_sources(call.app()))));
}

const CommandRegistration registration{{
    {"get_device_identity", get_device_identity_command},
    {"set_device_name", set_device_name_command},
    {"reset_device_identity", reset_device_identity_command},
}};

}  // namespace
}  // namespace corvane
