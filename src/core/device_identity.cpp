/*
 * Keeps this installation's identity in device.json and ties it to the machine it was made on.
 * load_or_create hashes a machine identifier, loads the record and replaces it when its device id
 * is malformed or its hash differs; renaming and renewing build on that same load and then save.
 * The machine identifier comes from system files or, failing those, from a fallback held in
 * keychain and file. load_or_create takes no lock, so whoever calls it must already hold
 * json_file_lock for the path.
 */
#include "core/device_identity.hpp"

#include "base/file_stream.hpp"
#include "base/hex.hpp"
#include "base/sha256_hex.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "core/temp_folders.hpp"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace corvane {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view unnamed_device = "このPC";

// An empty file gives an empty text, not nothing: inserting zero characters sets the fail bit of
// the output stream, which is not looked at here.
std::optional<std::string> read_text_file(const fs::path& path) {
  base::InputFile in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Folds missing and blank into one answer, so callers can move on to their next source with a
// single test.
std::optional<std::string> non_blank_trimmed(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void random_bytes(std::span<std::uint8_t> out) {
  // The identifiers must not repeat across installations; without the
  // system's random source there is no way to promise that.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// Accepts 32 lower-case hex digits grouped 8-4-4-4-12, with dashes at offsets 8, 13, 18 and 23.
// Upper-case digits are refused; version and variant bits are not examined.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !base::is_lower_hex(text.substr(i, 1))) return false;
  }
  return true;
}

// PRETTY_HOSTNAME of machine-info, a shell-style assignment: surrounding
// quotes and backslash escapes are undone.
std::optional<std::string> pretty_host_name(const fs::path& machine_info) {
  auto text = read_text_file(machine_info);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  for (std::string line; std::getline(lines, line);) {
    // The key must open the line, so an indented or commented-out assignment is skipped. The first
    // match decides.
    if (!line.starts_with(key)) continue;
    std::string_view raw = std::string_view(line).substr(key.size());
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      // Inside single quotes a shell takes backslashes literally, so this text is returned without
      // undoing escapes.
      if (quote == '\'') return std::string(raw);
    }
    std::string value;
    // A backslash gives way to the character after it, so a\"b becomes a"b. A backslash at the
    // very end has nothing to escape and stays.
    for (std::size_t i = 0; i < raw.size(); ++i) value += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> system_host_name() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return std::nullopt;
  return std::string(name.data());
}

// The value is copied at once, because the pointer from getenv may stop being valid when the
// environment changes.
std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Contents that are not a UUID count as missing, which makes fallback_identifier write the file
// anew. An empty path switches the file off, here and in write_fallback_file.
std::optional<std::string> read_fallback_file(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string id(base::trim_white_space(*text));
  if (!is_uuid_text(id)) return std::nullopt;
  return id;
}

// Writes beside the target and then replaces it, so a failed write leaves the previous identifier
// in place. Failures are logged and not returned: the caller goes on with the identifier it has.
void write_fallback_file(const fs::path& path, const std::string& id) {
  if (path.empty()) return;
  std::error_code ec;
  // The error code is not examined; if the folder is still missing, opening the temporary file
  // fails and is reported below.
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path_with_suffix(path, fmt::format(".tmp-{}", ::getpid()));
  {
    base::OutputFile out(temporary);
    out << id << '\n';
    // Buffered text may fail only when it reaches the file, for instance on a full disk, so the
    // flush comes before the stream is tested.
    out.flush();
    if (!out) {
      fs::remove(temporary, ec);
      log::warn("corvane", "could not keep the fallback machine identifier in {}", path.string());
      return;
    }
  }
  if (auto replaced = replace_file(temporary, path); !replaced)
    log::warn("corvane", "could not keep the fallback machine identifier: {}", replaced.error());
}

// The fallback identifier lives in the keychain and in a file; either one
// that is there restores the other, and only when both miss is a new one
// drawn, so the machine hash does not change from call to call.
std::string fallback_identifier(const DeviceSources& sources) {
  // Either keychain function may be empty, as keychain_fallback_id returns them without a
  // keychain, and calling an empty one would throw.
  std::optional<std::string> in_keychain = sources.keychain.read ? sources.keychain.read() : std::nullopt;
  std::optional<std::string> in_file = read_fallback_file(sources.fallback_id_file);
  if (in_keychain) {
    // The keychain wins when the two disagree. The file is rewritten just in that case or when it
    // is missing, so an ordinary call writes nothing.
    if (in_file != in_keychain) write_fallback_file(sources.fallback_id_file, *in_keychain);
    return *in_keychain;
  }
  std::string id = in_file ? *in_file : new_uuid_v4();
  if (sources.keychain.store) sources.keychain.store(id);
  if (!in_file) write_fallback_file(sources.fallback_id_file, id);
  return id;
}

// Adapts value.string() to the shape of a field reader, which stores its result and returns only
// success or the error.
ErrorOr<void> read_string_field(const json::Value& value, std::string& out) {
  out = TRY(value.string());
  return {};
}

// The length matches new_device_id: 16 bytes as 32 hex digits. A device.json carried to a machine
// with another identifier fails on the hash, and load_or_create then replaces it.
bool is_valid_identity(const DeviceIdentity& identity, std::string_view machine_hash) {
  return identity.device_id.size() == 32 && base::is_lower_hex(identity.device_id) && identity.machine_hash == machine_hash;
}

struct LoadedIdentity {
  DeviceIdentity identity;
  bool current_valid;
};

// The caller holds the path's lock. When file and backup are both missing, the loader answers with
// the record's defaults, which pass through the same validity test as a stored record.
ErrorOr<LoadedIdentity> load_or_create(const fs::path& app_data_folder, const DeviceSources& sources) {
  const fs::path path = device_identity_path(app_data_folder);
  const std::string machine_hash = machine_identifier(sources);
  auto loaded = load_json_with_backup<DeviceIdentityRecord>(path);
  if (!loaded) {
    // A new identity here would make the cloud see a new device; the read
    // error stands until the file is repaired or removed.
    log::error(atomic_json_log_target, "failed to load {}: {}", DeviceIdentityRecord::display_name, loaded.error());
    return fail(std::move(loaded).error());
  }
  const bool current_valid = loaded->current_valid;
  if (is_valid_identity(loaded->record, machine_hash)) return LoadedIdentity{loaded->record, current_valid};
  // The whole record is replaced, so a name chosen earlier goes too and the new default counts as
  // unconfirmed.
  DeviceIdentity fresh{new_device_id(), default_device_name(sources), false, machine_hash};
  // A failed save returns here, so no caller receives a new device id that is not on disk.
  TRY(save_json_atomic<DeviceIdentityRecord>(path, fresh, current_valid));
  // The file now holds the new identity.
  return LoadedIdentity{std::move(fresh), true};
}

// One lock spans load, change and save, so two concurrent changes in this process cannot overwrite
// each other. The change must not call read_device_identity or another locking function here,
// since the lock is not re-entrant. A first use may save twice: once for the fresh identity, once
// for the change.
template <typename Change>
ErrorOr<DeviceIdentity> change_identity(const fs::path& app_data_folder, const DeviceSources& sources, Change&& change) {
  const fs::path path = device_identity_path(app_data_folder);
  auto lock = json_file_lock(path);
  std::lock_guard guard(*lock);
  auto loaded = TRY(load_or_create(app_data_folder, sources));
  change(loaded.identity);
  TRY(save_json_atomic<DeviceIdentityRecord>(path, loaded.identity, loaded.current_valid));
  return loaded.identity;
}

}  // namespace

ErrorOr<DeviceIdentity> DeviceIdentityRecord::parse(std::string_view bytes) {
  return json::read_record(bytes, [](const json::Value& root) -> ErrorOr<DeviceIdentity> {
    DeviceIdentity identity;
    TRY(root.fields("struct DeviceIdentity",
                    {
                        {"device_id", true, [&](const json::Value& v) { return read_string_field(v, identity.device_id); }},
                        {"name", true, [&](const json::Value& v) { return read_string_field(v, identity.name); }},
                        {"name_confirmed", false,
                         [&](const json::Value& v) -> ErrorOr<void> {
                           identity.name_confirmed = TRY(v.boolean());
                           return {};
                         }},
                        {"machine_hash", false,
                         [&](const json::Value& v) { return read_string_field(v, identity.machine_hash); }},
                    }));
    return identity;
  });
}

nlohmann::ordered_json DeviceIdentityRecord::encode(const DeviceIdentity& identity) {
  nlohmann::ordered_json out;
  out["device_id"] = identity.device_id;
  out["name"] = identity.name;
  out["name_confirmed"] = identity.name_confirmed;
  out["machine_hash"] = identity.machine_hash;
  return out;
}

// Mirrors encode with a plain json object, which sorts its keys; a new field has to be added to
// both.
nlohmann::json to_json_value(const DeviceIdentity& identity) {
  return {{"device_id", identity.device_id},
          {"name", identity.name},
          {"name_confirmed", identity.name_confirmed},
          {"machine_hash", identity.machine_hash}};
}

// The machine-id and machine-info paths are not set here and keep the defaults of DeviceSources.
DeviceSources platform_device_sources(const fs::path& app_data_folder, FallbackIdKeychain keychain) {
  DeviceSources sources;
  sources.static_host_name = system_host_name;
  sources.environment = process_environment;
  sources.keychain = std::move(keychain);
  sources.fallback_id_file = app_data_folder / "fallback-device-id";
  return sources;
}

std::string new_device_id() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return base::hex_encode(bytes);
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  // The masks set version 4 and the standard variant while keeping the other random bits: 0xab in
  // byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string hex = base::hex_encode(bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The first file with non-blank text decides. Changing the order of the files or the trimming can
// change the hash, and with it the device identity.
std::string machine_identifier_text(const DeviceSources& sources) {
  for (const auto& file : sources.machine_id_files)
    if (auto id = non_blank_trimmed(read_text_file(file))) return *id;
  return fallback_identifier(sources);
}

// Identities are stored and compared by this digest, so device.json does not contain the raw
// machine identifier.
std::string machine_identifier(const DeviceSources& sources) {
  const std::string id = machine_identifier_text(sources);
  return base::sha256_hex(id);
}

// Tries the pretty host name, then the static one, then the environment.
std::string default_device_name(const DeviceSources& sources) {
  if (auto name = non_blank_trimmed(pretty_host_name(sources.machine_info_file))) return *name;
  if (sources.static_host_name)
    if (auto name = non_blank_trimmed(sources.static_host_name())) return *name;
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    auto value = sources.environment ? sources.environment(variable) : std::nullopt;
    // An unset variable or one that is not UTF-8 passes the turn to the next. One that is set but
    // blank ends the search with the placeholder name.
    if (!value || !base::is_valid_utf8(*value)) continue;
    return base::trim_white_space(*value).empty() ? std::string(unnamed_device) : *value;
  }
  return std::string(unnamed_device);
}

fs::path device_identity_path(const fs::path& app_data_folder) { return app_data_folder / "device.json"; }

// For callers that already hold the lock of device.json; read_device_identity is the form that
// takes it.
ErrorOr<DeviceIdentity> load_or_create_device_identity(const fs::path& app_data_folder, const DeviceSources& sources) {
  return TRY(load_or_create(app_data_folder, sources)).identity;
}

ErrorOr<DeviceIdentity> read_device_identity(const fs::path& app_data_folder, const DeviceSources& sources) {
  auto lock = json_file_lock(device_identity_path(app_data_folder));
  std::lock_guard guard(*lock);
  return load_or_create_device_identity(app_data_folder, sources);
}

ErrorOr<DeviceIdentity> rename_device(const fs::path& app_data_folder, const DeviceSources& sources,
                                      std::string_view name) {
  // Trimmed and tested before any lock or file is touched, so a blank name changes nothing.
  std::string trimmed(base::trim_white_space(name));
  if (trimmed.empty()) return fail(codes::invalid_device_name, "device name must not be empty");
  return change_identity(app_data_folder, sources, [&](DeviceIdentity& identity) {
    identity.name = trimmed;
    identity.name_confirmed = true;
  });
}

// Name, confirmation and machine hash stay as they are, so the renewed record still passes
// is_valid_identity on the next load.
ErrorOr<DeviceIdentity> renew_device_id(const fs::path& app_data_folder, const DeviceSources& sources) {
  return change_identity(app_data_folder, sources,
                         [](DeviceIdentity& identity) { identity.device_id = new_device_id(); });
}

FallbackIdKeychain keychain_fallback_id(std::shared_ptr<Keychain> keychain) {
  if (!keychain) return {};
  // Both functions hold a shared pointer, so the keychain lives at least as long as the sources
  // built from them.
  return {[keychain]() -> std::optional<std::string> {
            auto item = keychain->get(fallback_id_service, fallback_id_account);
            // A failed lookup and an absent entry both become nothing, so fallback_identifier
            // turns to the file in either case.
            return item ? *item : std::nullopt;
          },
          [keychain](const std::string& id) {
            return keychain->set(fallback_id_service, fallback_id_account, id).has_value();
          }};
}

DeviceSources app_device_sources(App& app) {
  return platform_device_sources(app.paths().data_dir, keychain_fallback_id(app.state<Keychain>()));
}

// Takes the lock of device.json, so it must not be called while that lock is held. The sources are
// built anew on each call.
ErrorOr<DeviceIdentity> current_device_identity(App& app) {
  return read_device_identity(app.paths().data_dir, app_device_sources(app));
}

}  // namespace corvane
