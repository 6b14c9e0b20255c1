/*
 * Runs the key generator as a child process and checks first the exact text it prints, then what
 * the two keys can do. The tests that use the keys pull them out of the output with
 * key_pair_from_sealkeygen_output. OpenSSL acts as the second opinion: it derives the public key
 * from the secret and verifies a signature that bundleseal made with it.
 */
#include "tool_support.hpp"

#include <gtest/gtest.h>

namespace tools_test {
namespace {

constexpr std::string_view kSecretAdvice =
    "秘密鍵（パスワードマネージャーの CORVANE_BUNDLESEALING_KEY に登録。絶対にリポジトリには含めないこと）:";
constexpr std::string_view kPublicAdvice =
    "公開鍵（パスワードマネージャーの CORVANE_PLUGIN_PUBLIC_KEY に登録。こちらは非公開にする必要はない）:";

void expect_five_line_form(const ChildResult& result) {
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  KeyPair keys = key_pair_from_sealkeygen_output(result.out);
  EXPECT_EQ(result.out, std::string(kSecretAdvice) + "\n" + keys.secret + "\n\n" + std::string(kPublicAdvice) +
                            "\n" + keys.public_key + "\n");
  // A 32-byte key is 44 characters of base64: 11 groups of 4, the last ending in one `=`. Both
  // lengths are checked, since 44 characters could also decode to 31 or 33 bytes.
  for (const std::string& key : {keys.secret, keys.public_key}) {
    EXPECT_EQ(key.size(), 44u) << key;
    auto bytes = base64_decode(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(bytes->size(), 32u) << key;
  }
}

TEST(Sealkeygen, PrintsExactlyFiveLinesWithTwoKeys) { expect_five_line_form(run_sealkeygen()); }

TEST(Sealkeygen, ExtraArgumentsChangeNothingInTheForm) {
  expect_five_line_form(run_sealkeygen({"--help", "extra", ""}));
}

TEST(Sealkeygen, PublicKeyIsTheOneDerivedFromTheSecret) {
  KeyPair keys = key_pair_from_sealkeygen_output(run_sealkeygen().out);
  EXPECT_EQ(openssl_public_key_of(keys.secret), keys.public_key);
}

TEST(Sealkeygen, EveryRunMakesANewPair) {
  KeyPair first = key_pair_from_sealkeygen_output(run_sealkeygen().out);
  KeyPair second = key_pair_from_sealkeygen_output(run_sealkeygen().out);
  EXPECT_NE(first.secret, second.secret);
  EXPECT_NE(first.public_key, second.public_key);
}

TEST(Sealkeygen, SecretSignsWithBundlesealAndPublicVerifies) {
  ChildResult generated = run_sealkeygen();
  KeyPair keys = key_pair_from_sealkeygen_output(generated.out);
  TempDir dir;
  const std::string toml = "[package]\nname = \"demo\"\nversion = \"1.0.0\"\n";
  // The length is given because the bytes begin with NUL; without it the string would be empty.
  const std::string wasm("\0asm\1\0\0\0", 8);
  fs::path plugin = make_plugin(dir.path(), toml, wasm);
  // The secret line as a user would paste it, line feed included.
  ChildResult sealed = run_bundleseal({plugin.string(), (dir.path() / "out.zip").string()}, keys.secret + "\n");
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  auto signature = base64_decode(read_file(plugin / "signature.sig"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(openssl_verifies(keys.public_key, manifest_of(toml, wasm), *signature));
}

}  // namespace
}  // namespace tools_test
