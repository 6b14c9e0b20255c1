// A plugin ZIP as a person picks it: its entries, sizes and signature are
// read before anything is trusted.
//
// An input that starts as a ZIP does is taken as the file itself. Any other
// input describes a well-formed ZIP, built here, so that mutations meet the
// project's own checks (entry names, sizes, the signature file, the signed
// manifest, unpacking) instead of the ZIP library's: a flags byte, then
// plugin.toml, main.wasm and signature.sig (each a 16-bit little-endian
// length and its bytes), then a count of further entries with a name and
// content each. Flags:
//   0x01  sign the two files with this target's own key (signature.sig then
//         holds the signature, and its section of the input is left out)
//   0x02  deflate every entry (else stored)
//   0x04  flip one bit of the signature (the next byte says which)
//   0x08  main.wasm is that many zero bytes (32-bit length) instead of bytes,
//         to reach the size limits with small inputs
//   0x10, 0x20, 0x40  leave out plugin.toml, main.wasm, signature.sig
#include "fuzz_support.hpp"

#include "base/sha256_hex.hpp"
#include "base/base64.hpp"
#include "plugin/files.hpp"
#include "plugin/plugin_zip.hpp"
#include "plugin/signature.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// The public half of the pair tests/fuzz/make_seeds.sh signed the seed ZIPs
// with; its private half was thrown away.
constexpr std::string_view seed_public_key = CORVANE_FUZZ_SEED_PUBLIC_KEY;

const fs::path& zip_path() {
  static const fs::path path = fs::temp_directory_path() / ("corvane-zip-fuzz-" + std::to_string(getpid()) + ".zip");
  return path;
}

using Bytes = std::vector<std::uint8_t>;

// The key this target signs built ZIPs with: fixed, so that a kept input
// means the same ZIP on every run.
struct OwnKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string public_text;
};

const OwnKey& own_key() {
  static const OwnKey made = [] {
    OwnKey k;
    const std::array<std::uint8_t, 32> seed{0x2a, 0x17, 0x5c, 0x90};
    k.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    fuzz::require(k.key && EVP_PKEY_get_raw_public_key(k.key.get(), raw.data(), &length) == 1, "the target's key is made");
    k.public_text = base::base64_encode(raw);
    return k;
  }();
  return made;
}

Bytes sign(std::span<const std::uint8_t> message) {
  Bytes signature(64);
  std::size_t length = signature.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool signed_ok = context && EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, own_key().key.get()) == 1 &&
                   EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) == 1;
  fuzz::require(signed_ok, "the target can sign");
  return signature;
}

// Reads the description; past its end every read yields nothing.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint32_t u32() { return byte() | byte() << 8 | byte() << 16 | static_cast<std::uint32_t>(byte()) << 24; }
  Bytes section() {
    std::size_t length = byte() | byte() << 8;
    length = std::min(length, bytes_.size() - at_);
    Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
    at_ += length;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct Entry {
  std::string name;
  Bytes content;
};

// Writes the entries as a ZIP at `path`; false when the library refuses one
// (a name given twice), which the fuzzer then simply passes over.
bool write_zip(const fs::path& path, const std::vector<Entry>& entries, bool deflate) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) return false;
  for (const Entry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      zip_discard(archive);
      return false;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
  }
  return zip_close(archive) == 0;
}

struct DescribedZip {
  std::string_view public_key;  // to verify it with
  bool must_verify = false;     // whole, signed, unaltered and within the limits
  Bytes plugin_toml;
};

// The ZIP the description asks for, written at zip_path(); none when no ZIP
// could be made of it.
std::optional<DescribedZip> build_described_zip(std::span<const std::uint8_t> description) {
  Reader in(description);
  std::uint8_t flags = in.byte();
  Bytes toml = in.section();
  Bytes wasm = flags & 0x08 ? Bytes(std::min<std::uint64_t>(in.u32(), max_plugin_content_bytes + 1)) : in.section();
  Bytes signature_text;
  if (flags & 0x01) {
    std::string manifest = plugin::build_plugin_manifest(base::sha256_hex(toml), base::sha256_hex(wasm));
    Bytes signature = sign(plugin::as_bytes(manifest));
    if (flags & 0x04) {
      std::uint8_t bit = in.byte();
      signature[(bit >> 3) % signature.size()] ^= static_cast<std::uint8_t>(1u << (bit & 7));
    }
    std::string text = base::base64_encode(signature) + "\n";
    signature_text.assign(text.begin(), text.end());
  } else {
    signature_text = in.section();
  }
  DescribedZip described{own_key().public_text, false, toml};
  described.must_verify = (flags & 0x01) && !(flags & 0x04) && !(flags & 0x70) &&
                          toml.size() + wasm.size() <= max_plugin_content_bytes;
  std::vector<Entry> entries;
  if (!(flags & 0x10)) entries.push_back({"plugin.toml", std::move(toml)});
  if (!(flags & 0x20)) entries.push_back({"main.wasm", std::move(wasm)});
  if (!(flags & 0x40)) entries.push_back({"signature.sig", std::move(signature_text)});
  for (int extra = in.byte() % 4; extra > 0; --extra) {
    Bytes name = in.section();
    entries.push_back({std::string(name.begin(), name.end()), in.section()});
  }
  if (!write_zip(zip_path(), entries, flags & 0x02)) return std::nullopt;
  // Extra entries are ignored unless a reviewer's unzip could mistake them
  // for another (one place twice) or read a record signature in their name.
  std::set<std::string> places;
  for (const Entry& entry : entries) {
    const std::string name = entry.name.substr(0, entry.name.find('\0'));  // as libzip was handed it
    bool control = std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (control || !places.insert(unpacked_place(name)).second) described.must_verify = false;
  }
  return described;
}

bool looks_like_a_zip(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'K';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input = fuzz::bytes_of(data, size);
  std::string_view public_key = seed_public_key;
  std::optional<DescribedZip> described;
  if (looks_like_a_zip(input)) {
    std::ofstream out(zip_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::require(out.good(), "the input ZIP can be written");
  } else if ((described = build_described_zip(input))) {
    public_key = described->public_key;
  } else {
    fs::remove(zip_path());
    return 0;
  }
  VerifiedZips verified;
  auto folder = verify_plugin_zip(zip_path(), verified, public_key);
  if (described && described->must_verify) fuzz::require(folder.has_value(), "a whole, signed ZIP within the limits verifies");
  if (folder) {
    fuzz::require(fs::is_regular_file(fs::path(*folder) / "plugin.toml"), "a verified ZIP unpacks plugin.toml");
    if (described) {
      std::ifstream unpacked(fs::path(*folder) / "plugin.toml", std::ios::binary);
      Bytes bytes((std::istreambuf_iterator<char>(unpacked)), std::istreambuf_iterator<char>());
      fuzz::require(bytes == described->plugin_toml, "the unpacked plugin.toml is the one signed");
    }
    cleanup_plugin_zip_temp(*folder, verified);
    fuzz::require(!fs::exists(*folder), "clean-up removes the unpacked folder");
  }
  fs::remove(zip_path());
  return 0;
}
