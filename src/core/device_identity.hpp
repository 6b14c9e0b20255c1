#pragma once
// This installation's identity: a random identifier, a name the user can
// change, and a hash that ties both to this machine. It names the device in
// cloud folders, cloud locks and revocation records, so it must stay the
// same from run to run; a record copied from another machine, or one with a
// malformed identifier, is replaced by a new identity. A file that cannot be
// read (and no readable `.bak`) is never replaced: every call answers the
// read error until it is repaired or removed.

#include "core/app.hpp"
#include "core/atomic_json.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct DeviceIdentity {
  std::string device_id;     // 32 lowercase hex digits
  std::string name;
  bool name_confirmed = false;
  std::string machine_hash;  // SHA-256 of the machine identifier, 64 lowercase hex digits
  bool operator==(const DeviceIdentity&) const = default;
};

struct DeviceIdentityRecord {
  using Record = DeviceIdentity;
  static constexpr std::string_view display_name = "device identity";
  static DeviceIdentity defaults() { return {}; }
  static ErrorOr<DeviceIdentity> parse(std::string_view bytes);
  static nlohmann::ordered_json encode(const DeviceIdentity& identity);
};

nlohmann::json to_json_value(const DeviceIdentity& identity);

// Where the keychain keeps the fallback machine identifier. An empty
// function counts as a keychain that has nothing and stores nothing.
struct FallbackIdKeychain {
  std::function<std::optional<std::string>()> read;  // none: missing or unreadable
  std::function<bool(const std::string&)> store;     // false: not stored
};

// Everything the identity reads from the machine, replaceable in tests.
struct DeviceSources {
  std::vector<std::filesystem::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::filesystem::path machine_info_file{"/etc/machine-info"};  // PRETTY_HOSTNAME=
  std::function<std::optional<std::string>()> static_host_name;  // gethostname
  std::function<std::optional<std::string>(const char*)> environment;
  FallbackIdKeychain keychain;
  // The fallback identifier's second home, so it survives a keychain that
  // cannot keep it (it identifies, it is no secret).
  std::filesystem::path fallback_id_file;
};

inline constexpr std::string_view fallback_id_service = "app.corvane.desktop";
inline constexpr std::string_view fallback_id_account = "fallback-device-id";

// The item of that service and account; keychain failures count as a
// missing item and as not stored.
FallbackIdKeychain keychain_fallback_id(std::shared_ptr<Keychain> keychain);

// The machine's own sources, with the fallback file in the data folder.
DeviceSources platform_device_sources(const std::filesystem::path& app_data_folder, FallbackIdKeychain keychain);

std::string new_device_id();

// A random version-4 UUID, lowercase, "8-4-4-4-12".
std::string new_uuid_v4();

// The machine identifier: the first non-blank machine-id file, else the
// fallback identifier (keychain, then the file; a new one written to both
// when both miss).
std::string machine_identifier_text(const DeviceSources& sources);

// SHA-256 of machine_identifier_text, in hex. Never fails.
std::string machine_identifier(const DeviceSources& sources);

// The pretty host name, else the static host name (both trimmed, when not
// blank), else COMPUTERNAME, else HOSTNAME (as they are, or "このPC" when
// blank), else "このPC".
std::string default_device_name(const DeviceSources& sources);

std::filesystem::path device_identity_path(const std::filesystem::path& app_data_folder);

// The caller holds the lock of device.json.
ErrorOr<DeviceIdentity> load_or_create_device_identity(const std::filesystem::path& app_data_folder,
                                                       const DeviceSources& sources);

// Each takes the lock of device.json for its whole load-change-save.
ErrorOr<DeviceIdentity> read_device_identity(const std::filesystem::path& app_data_folder, const DeviceSources& sources);
ErrorOr<DeviceIdentity> rename_device(const std::filesystem::path& app_data_folder, const DeviceSources& sources,
                                      std::string_view name);
ErrorOr<DeviceIdentity> renew_device_id(const std::filesystem::path& app_data_folder, const DeviceSources& sources);

// The identity of this installation, for the cloud subsystems.
ErrorOr<DeviceIdentity> current_device_identity(App& app);

// The sources current_device_identity uses, with the `keychain` state.
DeviceSources app_device_sources(App& app);

}  // namespace corvane
