/*
 * Builds plugin folders and archives on disk for tests. For a signed plugin, make_signed_plugin
 * writes the manifest and module, then seal_plugin runs the bundleseal program with the key that
 * test_signing_key reads from a file. write_zip goes through libzip instead and signs nothing.
 */
#pragma once
// Shared pieces of the plugin host tests: the built test plugins, signing a
// folder with the build's test key, and writing ZIPs by hand.

#include "plugin/files.hpp"
#include "run_program.hpp"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testkit {

inline std::filesystem::path test_plugins_dir() { return CORVANE_TEST_PLUGINS_DIR; }

inline plugin::Bytes read_bytes(const std::filesystem::path& path) {
  // A file that cannot be opened reads as empty bytes, without an error.
  std::ifstream in(path, std::ios::binary);
  return plugin::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline plugin::Bytes test_module(const std::string& file) { return read_bytes(test_plugins_dir() / file); }

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline void write_bytes(const std::filesystem::path& path, const plugin::Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An empty file sets the failbit on out, but str() still returns an empty string.
  out << in.rdbuf();
  return out.str();
}

inline std::string test_signing_key() {
  std::ifstream in(CORVANE_TEST_SIGNING_KEY_FILE);
  std::string line;
  // The first line that starts with the prefix wins. The prefix is 26 characters long, so
  // substr(26) keeps what follows the equals sign.
  while (std::getline(in, line))
    if (line.rfind("CORVANE_BUNDLESEALING_KEY=", 0) == 0) return line.substr(26);
  return {};
}

// Signs the folder (writing its signature.sig) and packs it into the ZIP.
inline ProgramRun seal_plugin(const std::filesystem::path& folder, const std::filesystem::path& zip) {
  return run_program(built_program("bundleseal"), {folder.string(), zip.string()},
                     {"CORVANE_BUNDLESEALING_KEY=" + test_signing_key()}, "");
}

// A plugin folder with this manifest and module, signed.
inline void make_signed_plugin(const std::filesystem::path& folder, std::string_view manifest, const plugin::Bytes& wasm,
                               const std::filesystem::path& zip) {
  // Both files must be in place before sealing, since the signature is made from the folder as it
  // then stands.
  write_text(folder / "plugin.toml", manifest);
  write_bytes(folder / "main.wasm", wasm);
  seal_plugin(folder, zip);
}

inline std::string manifest_text(std::string_view name, std::string_view version, std::string_view extra = "") {
  // Name and version go in unescaped, so a quote or backslash would alter the TOML. Extra lands
  // inside [package] until it opens a table of its own.
  return "[package]\nname = \"" + std::string(name) + "\"\nversion = \"" + std::string(version) +
         "\"\nentry = \"main.wasm\"\n" + std::string(extra);
}

// A ZIP with exactly these entries, deflated.
inline void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so entries
    // must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    // A repeated name replaces the earlier entry instead of adding a second.
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  zip_close(archive);
}

}  // namespace corvane::testkit
