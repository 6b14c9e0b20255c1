/*
 * Reads the three files of a signed plugin ZIP into memory, checks the Ed25519 signature, and only
 * then writes them to a new temporary folder whose canonical path goes into the caller's
 * VerifiedZips. What is signed is a text built from the SHA-256 digests of plugin.toml and
 * main.wasm, so the same check can be repeated on an installed folder. Cleanup deletes a folder
 * only when it could erase a record for it. The record map is shared state and is guarded by its
 * own mutex.
 */
#include "plugin/plugin_zip.hpp"

#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/sha256_hex.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/temp_folders.hpp"
#include "core/text.hpp"
#include "plugin/signature.hpp"
#include "plugin/zip_reader.hpp"
#include "zarn_client/engine_process.hpp"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using plugin::Bytes;

// An entry at the top level by its exact name; one that cannot be opened
// (encrypted, unknown method) counts as missing. The three files must be
// files: a reviewer's unzip would make a folder or a link of the others.
ErrorOr<Bytes> read_named_entry(const plugin::zip::Archive& archive, const char* name, std::uint64_t& budget) {
  const plugin::zip::Entry* entry = archive.find(name);
  // Tested before the folder-or-link check, so an entry that is both unreadable and a link reports
  // as not found.
  if (entry == nullptr || !entry->readable()) return fail(codes::invalid_plugin_zip, fmt::format("{} not found in the ZIP", name));
  if (entry->is_folder_or_link())
    return fail(codes::invalid_plugin_zip, fmt::format("{} is stored as a folder or a link, not as a file", name));
  return archive.read(*entry, budget);
}

// Two entries of one name: the lookup below finds the first while common
// unzip tools keep the last, so what a reviewer unpacks would not be what
// gets installed.
ErrorOr<void> refuse_repeated_names(const plugin::zip::Archive& archive) {
  // Holds normalized places, not raw names: "main.wasm" and "./MAIN.wasm" both become "main.wasm",
  // so the second insert fails and the ZIP is refused.
  std::set<std::string> places;
  for (const plugin::zip::Entry& entry : archive.entries())
    if (!places.insert(unpacked_place(entry.name)).second)
      return fail(codes::invalid_plugin_zip, fmt::format("the ZIP holds more than one entry named {}", base::lossy_utf8(entry.name)));
  return {};
}

struct ZipContents {
  Bytes plugin_toml;
  Bytes main_wasm;
  std::string signature_text;
};

ErrorOr<ZipContents> read_plugin_zip(const fs::path& zip_path, std::string_view public_key_text,
                                     plugin::PublicKey& key_out) {
  // Opened before its status is read, so the file checked is the file read;
  // without blocking, so a FIFO cannot hang the call.
  base::UniqueFd file(::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return fail_without_code(fmt::format("failed to read the ZIP file: {}", base::errno_text(errno)));
  const int fd = file.get();
  struct stat status;
  if (::fstat(fd, &status) != 0) return fail_without_code(fmt::format("failed to read the ZIP file: {}", base::errno_text(errno)));
  if (!S_ISREG(status.st_mode)) return fail(codes::invalid_plugin_zip, "the selected path is not a file");
  auto size = static_cast<std::uint64_t>(status.st_size);
  // The limit itself is allowed: 33,554,432 bytes pass, one more is refused before the archive is
  // opened.
  if (size > max_plugin_zip_bytes)
    return fail(codes::plugin_zip_too_large, fmt::format("the ZIP file is {} bytes, the limit is {}", size, max_plugin_zip_bytes));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  auto key = plugin::decode_public_key(public_key_text);
  if (!key) return fail(std::move(key).error());
  key_out = std::move(*key);

  auto archive = TRY(plugin::zip::Archive::open(fd, size));
  TRY(refuse_repeated_names(archive));
  ZipContents contents;
  // One variable goes by reference to both reads, because the limit holds for plugin.toml and
  // main.wasm together. The signature gets a separate, much smaller budget.
  std::uint64_t budget = max_plugin_content_bytes;
  contents.plugin_toml = TRY(read_named_entry(archive, "plugin.toml", budget));
  contents.main_wasm = TRY(read_named_entry(archive, "main.wasm", budget));
  std::uint64_t signature_budget = max_signature_bytes;
  Bytes signature = TRY(read_named_entry(archive, "signature.sig", signature_budget));
  contents.signature_text.assign(plugin::as_text(signature));
  if (!base::is_valid_utf8(contents.signature_text)) return fail(codes::invalid_plugin_zip, "signature.sig is not valid text");
  return contents;
}

fs::path random_temp_folder_path(const fs::path& temp_root) {
  std::array<std::uint8_t, 8> random{};
  RAND_bytes(random.data(), random.size());
  return temp_root / (std::string(plugin_zip_temp_prefix) + base::hex_encode(random));
}

ErrorOr<void> unpack_into(const fs::path& folder, const ZipContents& contents) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // mkdir fails if the name already exists, so files never land in a folder someone else made, and
  // mode 0700 keeps other users out. When the parent could not be created mkdir does not run, so
  // errno says nothing and the reason must come from ec.
  if (ec || ::mkdir(folder.c_str(), 0700) != 0) {
    std::string reason = ec ? ec.message() : base::errno_text(errno);
    return fail_without_code(fmt::format("failed to create a temporary directory: {}", reason));
  }
  struct File {
    const char* name;
    std::span<const std::uint8_t> bytes;
  };
  // The names are fixed here and not taken from the archive, so no entry name can steer where a
  // file is written. The spans borrow from contents, which outlives the loop.
  const File files[] = {{"plugin.toml", contents.plugin_toml},
                        {"main.wasm", contents.main_wasm},
                        {"signature.sig", plugin::as_bytes(contents.signature_text)}};
  for (const File& file : files) {
    if (auto written = plugin::write_file(folder / file.name, file.bytes); !written) {
      // Files written before the failing one go too; no record exists yet, so
      // cleanup_plugin_zip_temp would not remove this folder.
      remove_dir_quietly(folder);
      return fail_without_code(fmt::format("failed to write {}: {}", file.name, written.error().message()));
    }
  }
  return {};
}

bool signature_matches(const plugin::PublicKey& key, std::span<const std::uint8_t> plugin_toml,
                       std::span<const std::uint8_t> main_wasm, std::span<const std::uint8_t> signature) {
  std::string manifest = plugin::build_plugin_manifest(base::sha256_hex(plugin_toml), base::sha256_hex(main_wasm));
  return plugin::verify_ed25519(key, plugin::as_bytes(manifest), signature);
}

}  // namespace

void VerifiedZips::insert(const fs::path& canonical, VerifiedZipRecord record) {
  std::lock_guard lock(mutex_);
  // A second insert for the same path replaces the earlier record.
  records_[canonical] = std::move(record);
}

// Returns a copy, since a reference into the map could be changed or erased by another thread once
// the lock is released.
std::optional<VerifiedZipRecord> VerifiedZips::find(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(canonical);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool VerifiedZips::erase(const fs::path& canonical) {
  std::lock_guard lock(mutex_);
  return records_.erase(canonical) > 0;
}

// Splits at both kinds of slash and joins the kept parts in lower case. For "./Sub\..//Main.wasm"
// the parts are ".", "Sub", "..", "" and "Main.wasm", giving "sub/main.wasm": ".." is dropped and
// does not cancel the part before it.
std::string unpacked_place(std::string_view name) {
  std::string place;
  std::size_t start = 0;
  // A trailing slash leaves one empty last part, which is skipped, so "a/" and "a" share a place.
  // An empty name runs the loop once and gives an empty place.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      if (!place.empty()) place += '/';
      place += to_lower(part);
    }
    start = end + 1;
  }
  return place;
}

void remove_dir_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

ErrorOr<std::string> verify_plugin_zip(const fs::path& zip_path, VerifiedZips& verified, std::string_view public_key) {
  auto temp_root = system_temp_folder();
  if (!temp_root) return fail_without_code(fmt::format("failed to create a temporary directory: {}", temp_root.error().message()));
  // Only picks a path. The folder is created in unpack_into, after the signature has passed, so a
  // refused ZIP writes nothing to disk.
  fs::path folder = random_temp_folder_path(*temp_root);

  plugin::PublicKey key;
  ZipContents contents = TRY(read_plugin_zip(zip_path, public_key, key));
  std::string toml_digest = base::sha256_hex(contents.plugin_toml);
  std::string wasm_digest = base::sha256_hex(contents.main_wasm);
  std::string manifest = plugin::build_plugin_manifest(toml_digest, wasm_digest);
  auto signature = TRY(plugin::decode_signature_file(contents.signature_text));
  // An Ed25519 signature is exactly 64 bytes; another length is reported as a malformed ZIP, apart
  // from a signature that does not match.
  if (signature.size() != 64) return fail(codes::invalid_plugin_zip, "signature.sig has an unexpected length");
  if (!plugin::verify_ed25519(key, plugin::as_bytes(manifest), signature))
    return fail(codes::plugin_signature_invalid, "this ZIP could not be verified as an official Corvane plugin");

  TRY(unpack_into(folder, contents));
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) {
    remove_dir_quietly(folder);
    return fail_without_code(fmt::format("failed to resolve the temporary directory: {}", ec.message()));
  }
  // Recorded last, so a folder found in the map has all its files written. The key is the
  // canonical path while the caller gets the plain one; they differ when the temporary folder is
  // reached through a link, and cleanup resolves the path again to match.
  verified.insert(canonical, VerifiedZipRecord{std::move(toml_digest), std::move(wasm_digest),
                                               std::move(contents.signature_text)});
  return folder.string();
}

void cleanup_plugin_zip_temp(const fs::path& temp_dir, VerifiedZips& verified) {
  std::error_code ec;
  fs::path canonical = fs::canonical(temp_dir, ec);
  if (ec) return;
  // erase answers true once per record, so of two simultaneous calls for one folder only one
  // removes it.
  if (verified.erase(canonical)) remove_dir_quietly(temp_dir);
}

ErrorOr<VerifiedPluginFiles> verify_installed_plugin(const fs::path& plugin_folder, std::string_view entry,
                                                     std::string_view public_key) {
  auto refused = [] { return fail(plugin_signature_invalid); };
  auto key = plugin::decode_public_key(public_key);
  // The signature covers plugin.toml and main.wasm only, so a manifest naming another entry would
  // point at code nobody signed.
  if (!key || entry != "main.wasm") return refused();
  auto plugin_toml = plugin::read_file(plugin_folder / "plugin.toml");
  auto main_wasm = plugin::read_file(plugin_folder / "main.wasm");
  auto signature_file = plugin::read_file(plugin_folder / "signature.sig");
  if (!plugin_toml || !main_wasm || !signature_file || !base::is_valid_utf8(plugin::as_text(*signature_file))) return refused();
  auto signature = plugin::decode_signature_file(plugin::as_text(*signature_file));
  if (!signature || signature->size() != 64) return refused();
  if (!signature_matches(*key, *plugin_toml, *main_wasm, *signature)) return refused();
  std::string digest = base::sha256_hex(*main_wasm);
  // Hands over the same buffers that were hashed, so a file changed on disk after the read cannot
  // alter what the caller uses.
  return VerifiedPluginFiles{std::move(*plugin_toml), std::move(*main_wasm), std::move(digest)};
}

}  // namespace corvane
