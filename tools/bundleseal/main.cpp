// bundleseal: signs a plugin folder (plugin.toml and main.wasm) with the
// publisher's Ed25519 key and packs it with signature.sig into the plugin
// ZIP that the application installs.
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "files.hpp"
#include "package_toml.hpp"
#include "signing.hpp"
#include "zip_writer.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bundleseal {
namespace {

constexpr char kUsage[] = "usage: bundleseal <plugin_dir> [output.zip]";

// The result is a view into `text` and owns nothing, so the string behind it must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Returns the output path written.
Result<std::string> run(int argc, char** argv) {
  if (argc < 2) return fail(kUsage);
  const std::string folder_arg = argv[1];
  const std::filesystem::path folder(folder_arg);

  // Both files are read once, and the same bytes are digested and packed. A change on disk during
  // the run therefore cannot make the ZIP disagree with its manifest.
  auto plugin_toml = read_whole_file(folder / "plugin.toml");
  if (!plugin_toml) return fail(fmt::format("failed to read {}/plugin.toml: {}", folder_arg, plugin_toml.error()));
  auto main_wasm = read_whole_file(folder / "main.wasm");
  if (!main_wasm) return fail(fmt::format("failed to read {}/main.wasm: {}", folder_arg, main_wasm.error()));

  auto toml_digest = sha256_hex(*plugin_toml);
  if (!toml_digest) return fail(fmt::format("failed to build manifest: {}", toml_digest.error()));
  auto wasm_digest = sha256_hex(*main_wasm);
  if (!wasm_digest) return fail(fmt::format("failed to build manifest: {}", wasm_digest.error()));
  const std::string manifest = build_manifest(*toml_digest, *wasm_digest);

  auto key = signing_key_from_environment();
  if (!key) return fail(key.error());
  auto signature = sign_ed25519(*key, as_bytes(manifest));
  // The key is erased before the signature is checked, so the failure return leaves no copy in
  // `key` either.
  OPENSSL_cleanse(key->data(), key->size());
  if (!signature) return fail(fmt::format("failed to sign the manifest: {}", signature.error()));
  // This one string goes both to signature.sig in the folder and to the ZIP entry, so the two are
  // identical.
  const std::string signature_text = corvane::base::base64_encode(*signature);

  if (auto ok = replace_whole_file(folder / "signature.sig", as_bytes(signature_text)); !ok)
    return fail(fmt::format("failed to write signature.sig: {}", ok.error()));

  // Only this copy, used to look up the names, goes through the UTF-8 conversion; the digest and
  // the ZIP entry use the bytes as read.
  std::string toml_text(plugin_toml->begin(), plugin_toml->end());
  auto package = read_package_name_version(corvane::base::lossy_utf8(toml_text));
  if (!package) return fail(fmt::format("invalid plugin.toml: {}", package.error()));

  std::string output;
  // An explicit output path skips the file name checks of default_output_name, but plugin.toml
  // must still have parsed with a name and a version.
  if (argc >= 3) {
    output = argv[2];
  } else {
    auto name = default_output_name(*package);
    if (!name) return fail(name.error());
    output = std::move(*name);
  }

  // From here on, each early return destroys `pending`, which deletes the temporary file and
  // leaves the output path as it was.
  auto pending = PendingFile::create(output);
  if (!pending) return fail(fmt::format("failed to create {}: {}", output, pending.error()));
  // The writer uses a descriptor that `pending` still owns, so finish() has to write the directory
  // before commit() closes the file.
  ZipWriter zip(pending->fd());
  if (auto ok = zip.add("plugin.toml", *plugin_toml); !ok) return fail(ok.error());
  if (auto ok = zip.add("main.wasm", *main_wasm); !ok) return fail(ok.error());
  if (auto ok = zip.add("signature.sig", as_bytes(signature_text)); !ok) return fail(ok.error());
  if (auto ok = zip.finish(); !ok) return fail(ok.error());
  if (auto ok = pending->commit(); !ok) return fail(fmt::format("failed to finalize zip: {}", ok.error()));
  return output;
}

}  // namespace
}  // namespace bundleseal

int main(int argc, char** argv) {
  auto output = bundleseal::run(argc, argv);
  // Failures go to stderr with exit status 1, so stdout carries nothing but the success line with
  // the path.
  if (!output) {
    std::string line = "bundleseal: " + output.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  std::string line = "署名済みZIPを作成しました: " + *output + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}
