/*
 * Gives the tests their scratch folders, file access, encodings and ways to start the tools, with
 * OpenSSL doing the checks the tools should not do for themselves. The programs are started
 * through run_child with an environment built here, so nothing leaks in from the shell that runs
 * the tests. The OpenSSL helpers wrap raw 32-byte keys in DER, put them in a TempDir and hand the
 * program file names. Broken input to those helpers yields false or an empty string, while file
 * trouble throws.
 */
#include "tool_support.hpp"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tools_test {
namespace {

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and of a PKCS#8 private key.
constexpr std::string_view kPublicKeyDerPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};
// The length is explicit because a zero byte sits inside the literal and would end it after 4
// bytes. These 16 bytes and a 32-byte seed make a 48-byte key file.
constexpr std::string_view kPrivateKeyDerPrefix{
    "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16};

ChildResult run_openssl(const std::vector<std::string>& args) {
  return run_child(OPENSSL_PROGRAM, {.args = args, .env = {}, .cwd = {}, .before_exec = {}});
}

}  // namespace

// mkdtemp creates the folder and replaces the six X in place, so it needs a writable string, which
// then holds the real name.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "corvane-tools-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<fs::path> list_folder(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // The order of a directory iterator is unspecified, so tests can compare the result only once it
  // is sorted.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. A 44-character
  // key with one `=` gives n = 33 and a result of 32 bytes.
  std::size_t padding = std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '=');
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text. For 32 bytes the
  // buffer is 45 long and is then cut to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

KeyPair rfc8032_key_pair() {
  return {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="};
}

ChildResult run_sealkeygen(const std::vector<std::string>& args) {
  return run_child(SEALKEYGEN_PROGRAM, {.args = args, .env = {}, .cwd = {}, .before_exec = {}});
}

// The secret is the second line and the public key the fifth; any other number of lines throws, so
// a changed layout can't pass off a wrong line as a key.
KeyPair key_pair_from_sealkeygen_output(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() != 5) throw std::runtime_error("sealkeygen printed " + std::to_string(lines.size()) + " lines");
  return {lines[1], lines[4]};
}

ChildResult run_bundleseal(const std::vector<std::string>& args, const std::optional<std::string>& key,
                           const fs::path& cwd, std::function<void()> before_exec) {
  std::vector<std::string> env;
  // An empty key still sets the variable, to nothing, which is a different case from nullopt.
  if (key) env.push_back("CORVANE_BUNDLESEALING_KEY=" + *key);
  return run_child(BUNDLESEAL_PROGRAM,
                   {.args = args, .env = env, .cwd = cwd, .before_exec = std::move(before_exec)});
}

fs::path make_plugin(const fs::path& parent, std::string_view plugin_toml, std::string_view main_wasm) {
  fs::path folder = parent / "plugin";
  fs::create_directories(folder);
  write_file(folder / "plugin.toml", plugin_toml);
  write_file(folder / "main.wasm", main_wasm);
  return folder;
}

// The signature covers these exact bytes, so the order of the two names and the lack of spaces
// matter.
std::string manifest_of(std::string_view plugin_toml, std::string_view main_wasm) {
  return "{\"plugin.toml\":\"" + sha256_hex(plugin_toml) + "\",\"main.wasm\":\"" + sha256_hex(main_wasm) +
         "\"}";
}

// A key that doesn't decode to 32 bytes gives false before OpenSSL is started, so a false result
// alone doesn't show that a signature was examined.
bool openssl_verifies(const std::string& public_key_b64, std::string_view message,
                      std::string_view signature) {
  auto public_key = base64_decode(public_key_b64);
  if (!public_key || public_key->size() != 32) return false;
  TempDir scratch;
  write_file(scratch.path() / "public.der", std::string(kPublicKeyDerPrefix) + *public_key);
  write_file(scratch.path() / "message", message);
  write_file(scratch.path() / "signature", signature);
  ChildResult result = run_openssl({"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                    (scratch.path() / "public.der").string(), "-rawin", "-in",
                                    (scratch.path() / "message").string(), "-sigfile",
                                    (scratch.path() / "signature").string()});
  return result.exit_code == 0 && result.out.find("Signature Verified Successfully") != std::string::npos;
}

std::string openssl_public_key_of(const std::string& secret_b64) {
  auto seed = base64_decode(secret_b64);
  if (!seed || seed->size() != 32) return {};
  TempDir scratch;
  write_file(scratch.path() / "private.der", std::string(kPrivateKeyDerPrefix) + *seed);
  ChildResult result = run_openssl({"pkey", "-inform", "DER", "-in", (scratch.path() / "private.der").string(),
                                    "-pubout", "-outform", "DER", "-out",
                                    (scratch.path() / "public.der").string()});
  if (result.exit_code != 0) return {};
  std::string der = read_file(scratch.path() / "public.der");
  // The expected file is the 12-byte prefix and the 32-byte key, 44 in all; only then is the tail
  // taken as the key.
  if (der.size() != 44 || der.substr(0, 12) != kPublicKeyDerPrefix) return {};
  return base64_encode(der.substr(12));
}

}  // namespace tools_test
