#pragma once
// Signed plugin ZIPs: checking a ZIP against the trusted key and unpacking
// it into a private temporary folder, remembering which folders passed, and
// re-checking an installed plugin's files before each use.

#include "core/error.hpp"
#include "plugin/files.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct VerifiedZipRecord {
  std::string plugin_toml_sha256;
  std::string main_wasm_sha256;
  std::string signature_text;
};

// The managed state `verified`: canonical temporary folder -> its record.
class VerifiedZips {
 public:
  void insert(const std::filesystem::path& canonical, VerifiedZipRecord record);
  std::optional<VerifiedZipRecord> find(const std::filesystem::path& canonical) const;
  bool erase(const std::filesystem::path& canonical);

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, VerifiedZipRecord> records_;
};

inline constexpr std::uint64_t max_plugin_zip_bytes = 33'554'432;
inline constexpr std::uint64_t max_plugin_content_bytes = 10'485'760;  // plugin.toml and main.wasm together
inline constexpr std::uint64_t max_signature_bytes = 4'096;
inline constexpr std::string_view plugin_zip_temp_prefix = "corvane-plugin-zip-";

// Verifies the ZIP with the public key (base64) and unpacks its three files
// into a new "corvane-plugin-zip-<16 hex>" folder of the system temporary
// folder; answers that folder's path. Nothing is left behind on failure.
ErrorOr<std::string> verify_plugin_zip(const std::filesystem::path& zip_path, VerifiedZips& verified,
                                       std::string_view public_key);

// Forgets a verified folder and removes it; a folder without a record is
// left alone.
void cleanup_plugin_zip_temp(const std::filesystem::path& temp_dir, VerifiedZips& verified);

// The installed files, read once: what was verified is what gets compiled.
struct VerifiedPluginFiles {
  plugin::Bytes plugin_toml;
  plugin::Bytes main_wasm;
  std::string main_wasm_sha256;
};

inline const Error plugin_signature_invalid{codes::plugin_signature_invalid, "this plugin's signature could not be verified; reinstall it from an official "
               "signed plugin ZIP"};

// Every failure answers plugin_signature_invalid.
ErrorOr<VerifiedPluginFiles> verify_installed_plugin(const std::filesystem::path& plugin_folder, std::string_view entry,
                                                     std::string_view public_key);

// Where an entry of this name lands when common tools unpack the archive:
// "./" and "../" parts and repeated slashes vanish (unzip and Python's
// zipfile drop ".." rather than leave the folder), a backslash separates
// folders, and the file systems of the desktop compare names without
// letter case. A ZIP with two entries of one place is refused.
std::string unpacked_place(std::string_view name);

// Removes a folder tree, ignoring every error; links are removed, never followed.
void remove_dir_quietly(const std::filesystem::path& path);

}  // namespace corvane
