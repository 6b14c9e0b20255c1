#pragma once
// Names on a backup target: the folder names of keys, devices, projects and
// chunk prefixes with their parsers, the shapes of the cloud tree, backup
// references, the encrypted project name in folder metadata; and finding a
// backup target that is connected.

#include "backup_key/backup_crypto.hpp"
#include "cloud_store/cloud_store.hpp"
#include "core/app.hpp"
#include "core/error.hpp"
#include "plugin/host.hpp"
#include "plugin/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Segments below the root folder "crv2"; empty is the root folder itself.
using CloudPath = std::vector<std::string>;

inline constexpr std::string_view cloud_root_folder_name = "crv2";
inline constexpr std::string_view folder_meta_name = "_meta";

// "k-" and the id with A-Z lower-cased.
std::string key_folder_name(std::string_view key_id);
// "d-" and the device id as stored.
std::string device_folder_name(std::string_view device_id);
// "p-" and the lower-cased id, then "x" and the copy number unless it is 0.
std::string project_folder_name(std::string_view project_id, std::uint32_t copy);

// The first two characters of a 64-digit lower-case hex id, else
// "invalid chunk ID: {id}".
ErrorOr<std::string> chunk_shard_prefix(std::string_view chunk_id);

// The 32 lower-case hex digits of "k-…" / "d-…", else none.
std::optional<std::string> parse_key_id(std::string_view folder_name);
std::optional<std::string> parse_device_id(std::string_view folder_name);

struct ProjectFolderId {
  std::string project_id;
  std::uint32_t copy = 0;
  bool operator==(const ProjectFolderId&) const = default;
};
std::optional<ProjectFolderId> parse_project_folder_id(std::string_view folder_name);

// "current" or "g-" and an unsigned 64-bit decimal (one leading "+" allowed).
bool is_manifest_name(std::string_view name);

CloudPath key_folder_path(std::string_view key_id);
CloudPath locks_folder_path(std::string_view key_id);
CloudPath chunks_folder_path(std::string_view key_id);
CloudPath devices_folder_path(std::string_view key_id);
CloudPath device_folder_path(std::string_view key_id, std::string_view device_id);
CloudPath project_folder_path(std::string_view key_id, std::string_view device_id, std::string_view project_id,
                              std::uint32_t copy);
CloudPath revoked_folder_path();

CloudPath cloud_path_push(const CloudPath& path, std::string segment);
// All segments but the last; none for the root.
std::optional<CloudPath> cloud_path_of(const CloudPath& path);
std::string join_cloud_path(const CloudPath& folder, std::string_view name);

// The path when it has one of the tree's shapes, else
// "invalidCloudPath::{segments joined with /}".
ErrorOr<CloudPath> classify_cloud_path(const CloudPath& path);

struct BackupReference {
  CloudPath folder;  // a project folder path of five segments
  std::string manifest;
};
// "invalidBackupManifest::invalid cloud backup reference" for anything but a
// project folder path followed by a manifest name.
ErrorOr<BackupReference> parse_backup_reference(std::string_view reference);

struct RemoteObjectIds {
  std::string key_id;
  std::string device_id;
  std::string project_id;
  std::uint32_t copy = 0;
};
// Segments that do not parse give empty ids (and copy 0).
RemoteObjectIds parse_remote_object_ids(const CloudPath& project_folder);

// The project name is kept sealed under a key derived from the backup key,
// in the metadata keys "name_enc0" .. "name_enc7" (100 characters each of
// base64 without padding).
BackupKey derive_project_name_key(const BackupKey& backup_key);
std::optional<std::string> read_name_enc_part(const CloudProps& props, int index);
// Any problem gives none; never an error.
std::optional<std::string> decode_cloud_project_name(const BackupKey& backup_key, const CloudProps& props);
// All eight keys: the pieces set, the rest removed. A name needing more than
// eight pieces fails with
// "invalidProjectName::the project folder name is too long for the cloud backup".
ErrorOr<CloudPropsUpdate> encode_cloud_project_name(const BackupKey& backup_key, std::string_view name);

// The usable backup target of that name, connected first (which may run its
// sign-in) when it says it is not: "pluginNotFound::backup target plugin not
// found" or the plugin call's error.
ErrorOr<plugin::PluginInfo> resolve_connected_target(std::string_view plugin_name, plugin::PluginHost& host);

inline constexpr std::string_view cloud_connection_changed_event = "corvane://cloud-connection-changed";

void emit_cloud_connection_changed(const App& app, std::string_view plugin_name);

}  // namespace corvane
