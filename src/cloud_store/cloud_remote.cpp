/*
 * Builds and parses the folder names and paths of the tree on a backup target: "keys", a key
 * folder, an area, and below "devices" a device folder and a project folder. Longer paths come
 * from pushing one segment on the parent's path, while the parsers take ids in lower-case hex
 * only. A backup reference is split at its slashes and its folder part must then pass the tree's
 * shape check. Project names travel apart from the tree, sealed under a derived key and cut into
 * metadata pieces, and decoding undoes those steps in reverse. The last functions find and
 * authorize a plugin, and announce a connection change.
 */
#include "cloud_store/cloud_remote.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "plugin/backup_target.hpp"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace corvane {
namespace {

// This text is the message of the HMAC that derives the name key. Changing it changes the key, and
// names sealed earlier would no longer open.
constexpr std::string_view project_name_domain = "corvane-cloud-project-name-v1";
constexpr std::size_t name_piece_length = 100;
// Eight pieces of 100 characters make 800 characters of base64, which hold 600 sealed bytes;
// whatever sealing adds to the name counts towards that.
constexpr int max_name_pieces = 8;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A-Z change, whatever the locale, and bytes of multi-byte characters pass through
  // untouched.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) { return text.size() == length && base::is_lower_hex(text); }

std::optional<std::string> parse_prefixed_id(std::string_view name, std::string_view prefix) {
  // 34 is a prefix of two characters plus 32 digits, so both this test and the substr(2) below
  // need a prefix of exactly that length.
  if (name.size() != 34 || !name.starts_with(prefix)) return std::nullopt;
  std::string_view id = name.substr(2);
  if (!is_lower_hex(id, 32)) return std::nullopt;
  return std::string(id);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string key_folder_name(std::string_view key_id) { return "k-" + ascii_lower(key_id); }

std::string device_folder_name(std::string_view device_id) { return "d-" + std::string(device_id); }

std::string project_folder_name(std::string_view project_id, std::uint32_t copy) {
  std::string name = "p-" + ascii_lower(project_id);
  // Copy 2 ends in "x2" while copy 0 gets no suffix. As parse_project_folder_id refuses a copy
  // number of 0, the first copy has one spelling only.
  if (copy != 0) name += fmt::format("x{}", copy);
  return name;
}

ErrorOr<std::string> chunk_shard_prefix(std::string_view chunk_id) {
  // The whole id is checked, not just its start, so the prefix is two lower-case hex digits, the
  // shape classify_cloud_path wants below "chunks".
  if (!is_lower_hex(chunk_id, 64)) return fail_without_code(fmt::format("invalid chunk ID: {}", chunk_id));
  return std::string(chunk_id.substr(0, 2));
}

std::optional<std::string> parse_key_id(std::string_view folder_name) { return parse_prefixed_id(folder_name, "k-"); }

std::optional<std::string> parse_device_id(std::string_view folder_name) {
  return parse_prefixed_id(folder_name, "d-");
}

std::optional<ProjectFolderId> parse_project_folder_id(std::string_view folder_name) {
  if (!folder_name.starts_with("p-")) return std::nullopt;
  std::string_view rest = folder_name.substr(2);
  // "x" is not a hex digit, so the first one can only begin the copy suffix. Without one, find
  // gives npos and the substr below takes all the rest as the id.
  auto x = rest.find('x');
  std::string_view id = rest.substr(0, x);
  if (!is_lower_hex(id, 32)) return std::nullopt;
  if (x == std::string_view::npos) return ProjectFolderId{std::string(id), 0};
  // The upper bound keeps the number within 32 bits, so the cast below loses nothing.
  auto copy = base::parse_decimal(rest.substr(x + 1), UINT32_MAX);
  if (!copy || *copy == 0) return std::nullopt;
  return ProjectFolderId{std::string(id), static_cast<std::uint32_t>(*copy)};
}

bool is_manifest_name(std::string_view name) {
  if (name == "current") return true;
  return name.starts_with("g-") && base::parse_decimal(name.substr(2)).has_value();
}

CloudPath key_folder_path(std::string_view key_id) { return {"keys", key_folder_name(key_id)}; }
CloudPath locks_folder_path(std::string_view key_id) { return cloud_path_push(key_folder_path(key_id), "locks"); }
CloudPath chunks_folder_path(std::string_view key_id) { return cloud_path_push(key_folder_path(key_id), "chunks"); }
CloudPath devices_folder_path(std::string_view key_id) { return cloud_path_push(key_folder_path(key_id), "devices"); }

CloudPath device_folder_path(std::string_view key_id, std::string_view device_id) {
  return cloud_path_push(devices_folder_path(key_id), device_folder_name(device_id));
}

CloudPath project_folder_path(std::string_view key_id, std::string_view device_id, std::string_view project_id,
                              std::uint32_t copy) {
  return cloud_path_push(device_folder_path(key_id, device_id), project_folder_name(project_id, copy));
}

CloudPath revoked_folder_path() { return {"revoked"}; }

CloudPath cloud_path_push(const CloudPath& path, std::string segment) {
  CloudPath out = path;
  out.push_back(std::move(segment));
  return out;
}

std::optional<CloudPath> cloud_path_of(const CloudPath& path) {
  if (path.empty()) return std::nullopt;
  return CloudPath(path.begin(), path.end() - 1);
}

std::string join_cloud_path(const CloudPath& folder, std::string_view name) {
  std::string out;
  // The slash follows each segment, so the root folder, which has none, gives the bare name
  // without a leading slash.
  for (const std::string& segment : folder) out += segment + "/";
  out += name;
  return out;
}

ErrorOr<CloudPath> classify_cloud_path(const CloudPath& path) {
  // Goes down one level at a time and returns where the path ends, so an index is read only once
  // the path is known to be that long. A path that stops early, such as "keys" with a key folder,
  // is therefore accepted too.
  auto shaped = [&]() {
    std::size_t n = path.size();
    if (n == 0) return true;
    if (path[0] == "revoked") return n <= 2;
    if (path[0] != "keys") return false;
    if (n == 1) return true;
    if (!parse_key_id(path[1])) return false;
    if (n == 2) return true;
    const std::string& area = path[2];
    if (n == 3) return area == "locks" || area == "chunks" || area == "devices";
    if (area == "chunks") return n == 4 && is_lower_hex(path[3], 2);
    // This also refuses anything below "locks" and below an unknown area, as only "chunks" and
    // "devices" may have subfolders.
    if (area != "devices" || !parse_device_id(path[3])) return false;
    if (n == 4) return true;
    return n == 5 && parse_project_folder_id(path[4]).has_value();
  };
  if (!shaped()) return fail(codes::invalid_cloud_path, fmt::format("{}", fmt::join(path, "/")));
  return path;
}

ErrorOr<BackupReference> parse_backup_reference(std::string_view reference) {
  CloudPath segments;
  std::size_t start = 0;
  // At least one segment is added even for an empty reference, so back() below is valid. Doubled
  // slashes give empty segments, which the shape check then refuses.
  while (true) {
    auto slash = reference.find('/', start);
    segments.emplace_back(reference.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto refused = [] { return fail(codes::invalid_backup_manifest, "invalid cloud backup reference"); };
  std::string manifest = segments.back();
  segments.pop_back();
  // The shape check alone would accept shorter folders, such as a device folder. With five
  // segments, a project folder is the one shape left.
  if (!is_manifest_name(manifest) || segments.size() != 5 || !classify_cloud_path(segments)) return refused();
  return BackupReference{std::move(segments), std::move(manifest)};
}

RemoteObjectIds parse_remote_object_ids(const CloudPath& project_folder) {
  RemoteObjectIds ids;
  // Each size test guards one index, so a shorter path still gives the ids it has. The fixed
  // segments between them are not checked here.
  if (project_folder.size() > 1) ids.key_id = parse_key_id(project_folder[1]).value_or("");
  if (project_folder.size() > 3) ids.device_id = parse_device_id(project_folder[3]).value_or("");
  if (project_folder.size() > 4) {
    if (auto project = parse_project_folder_id(project_folder[4])) {
      ids.project_id = project->project_id;
      ids.copy = project->copy;
    }
  }
  return ids;
}

BackupKey derive_project_name_key(const BackupKey& backup_key) {
  return hmac_sha256(backup_key, bytes_of(project_name_domain));
}

std::optional<std::string> read_name_enc_part(const CloudProps& props, int index) {
  auto found = props.find(fmt::format("name_enc{}", index));
  if (found == props.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> decode_cloud_project_name(const BackupKey& backup_key, const CloudProps& props) {
  std::string text;
  for (int index = 0; index < max_name_pieces; ++index) {
    auto piece = read_name_enc_part(props, index);
    // The first missing piece ends the text, so a stale piece right behind the new ones would be
    // joined to them. The encoder must therefore clear the keys it does not fill.
    if (!piece) break;
    text += *piece;
  }
  if (text.empty() || text.ends_with('=')) return std::nullopt;
  // One character left over after groups of four carries 6 bits, less than a byte, so no base64
  // text has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  // Restores the padding the encoder stripped: 102 characters leave 2 over and get two "=". The
  // outer remainder turns 4 into 0 when nothing is left over.
  text.append((4 - text.size() % 4) % 4, '=');
  auto sealed = base::base64_decode(text);
  if (!sealed) return std::nullopt;
  auto plain = open_sealed(*sealed, derive_project_name_key(backup_key));
  if (!plain) return std::nullopt;
  std::string name(plain->begin(), plain->end());
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

ErrorOr<CloudPropsUpdate> encode_cloud_project_name(const BackupKey& backup_key, std::string_view name) {
  Bytes sealed = TRY(seal(bytes_of(name), derive_project_name_key(backup_key)));
  std::string text = base::base64_encode(sealed);
  while (text.ends_with('=')) text.pop_back();
  // Rounds up: 250 characters give 349 / 100 = 3 pieces, the last one of 50.
  std::size_t pieces = (text.size() + name_piece_length - 1) / name_piece_length;
  if (pieces > static_cast<std::size_t>(max_name_pieces))
    return fail(codes::invalid_project_name, "the project folder name is too long for the cloud backup");
  CloudPropsUpdate update;
  for (int index = 0; index < max_name_pieces; ++index) {
    auto offset = static_cast<std::size_t>(index) * name_piece_length;
    std::optional<std::string> piece;
    // A key past the last piece keeps an empty value, which set_props sends as null. After a
    // change from three pieces to two, this is what clears "name_enc2".
    if (static_cast<std::size_t>(index) < pieces) piece = text.substr(offset, name_piece_length);
    update[fmt::format("name_enc{}", index)] = piece;
  }
  return update;
}

ErrorOr<plugin::PluginInfo> resolve_connected_target(std::string_view plugin_name, plugin::PluginHost& host) {
  auto info = plugin::find_plugin_by_name(host.plugins_folder, plugin_name);
  if (!info) return fail(codes::plugin_not_found, "backup target plugin not found");
  // An already authorized plugin is returned without running authorization again. An error from
  // the check itself is passed on and does not count as "not authorized".
  if (TRY(plugin::plugin_is_authorized(host, plugin_name, info->permissions))) return std::move(*info);
  TRY(plugin::authorize_plugin(host, plugin_name, info->permissions));
  return std::move(*info);
}

void emit_cloud_connection_changed(const App& app, std::string_view plugin_name) {
  app.emit(cloud_connection_changed_event, nlohmann::json(std::string(plugin_name)));
}

}  // namespace corvane
