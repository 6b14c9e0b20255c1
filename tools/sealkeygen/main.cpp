// sealkeygen: makes one Ed25519 key pair for plugin publishers and prints
// both halves in base64, each under a line saying where to keep it.
#include "base/base64.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using Key = std::array<std::uint8_t, 32>;

constexpr char kSecretAdvice[] =
    "秘密鍵（パスワードマネージャーの CORVANE_BUNDLESEALING_KEY に登録。"
    "絶対にリポジトリには含めないこと）:";
constexpr char kPublicAdvice[] =
    "公開鍵（パスワードマネージャーの CORVANE_PLUGIN_PUBLIC_KEY に登録。"
    "こちらは非公開にする必要はない）:";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Nothing the user gives can make this fail; only a broken crypto library
// can, and then printing a made-up key would be worse than stopping.
[[noreturn]] void die_on_library_fault(const char* what) {
  char detail[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, detail, sizeof detail);
  std::fprintf(stderr, "sealkeygen: %s: %s\n", what, detail);
  std::exit(1);
}

}  // namespace

int main() {
  Key secret{};
  if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    die_on_library_fault("failed to draw random bytes");

  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  if (!pkey) {
    OPENSSL_cleanse(secret.data(), secret.size());
    die_on_library_fault("failed to make the key pair");
  }
  Key public_key{};
  std::size_t public_len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), public_key.data(), &public_len) != 1 ||
      public_len != public_key.size()) {
    OPENSSL_cleanse(secret.data(), secret.size());
    die_on_library_fault("failed to derive the public key");
  }
  pkey.reset();

  std::string secret_text = corvane::base::base64_encode(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  std::string public_text = corvane::base::base64_encode(public_key);

  std::printf("%s\n%s\n\n%s\n%s\n", kSecretAdvice, secret_text.c_str(), kPublicAdvice,
              public_text.c_str());
  std::fflush(stdout);
  OPENSSL_cleanse(secret_text.data(), secret_text.size());
  return 0;
}
