#pragma once
// Helpers shared by the tools' tests: temporary folders, files, the two
// tools, and OpenSSL's command-line program as the independent verifier.
#include "child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools_test {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);
std::vector<fs::path> list_folder(const fs::path& folder);

// Decodes valid base64; nullopt when it is not.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

struct KeyPair {
  std::string secret;  // base64, as sealkeygen prints it
  std::string public_key;
};

// A known Ed25519 pair (the first test vector of RFC 8032).
KeyPair rfc8032_key_pair();

ChildResult run_sealkeygen(const std::vector<std::string>& args = {});
KeyPair key_pair_from_sealkeygen_output(const std::string& out);

// Runs bundleseal with the key (nullopt: no key variable at all).
ChildResult run_bundleseal(const std::vector<std::string>& args,
                           const std::optional<std::string>& key, const fs::path& cwd = {},
                           std::function<void()> before_exec = {});

// A plugin folder with the given plugin.toml and main.wasm bytes.
fs::path make_plugin(const fs::path& parent, std::string_view plugin_toml, std::string_view main_wasm);

std::string manifest_of(std::string_view plugin_toml, std::string_view main_wasm);

// Checks an Ed25519 signature with `openssl pkeyutl -verify -rawin`.
bool openssl_verifies(const std::string& public_key_b64, std::string_view message,
                      std::string_view signature);

// The public key that `openssl pkey` derives from a base64 secret seed.
std::string openssl_public_key_of(const std::string& secret_b64);

}  // namespace tools_test
