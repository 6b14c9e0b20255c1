// The build's plugin keys: the test pair made with sealkeygen, the header
// that test executables embed, the test plugin signed through the build
// helper, and the release key that corvane embeds.
#include "tool_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tools_test {
namespace {

std::string key_file_value(const std::string& name) {
  std::istringstream in(read_file(CORVANE_TEST_SIGNING_KEY_FILE));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return {};
}

TEST(PluginKeys, TestKeyFileHoldsAMatchingPairAndTheHeaderEmbedsItsPublicHalf) {
  const std::string secret = key_file_value("CORVANE_BUNDLESEALING_KEY");
  const std::string public_key = key_file_value("CORVANE_PLUGIN_PUBLIC_KEY");
  ASSERT_EQ(secret.size(), 44u);
  EXPECT_EQ(openssl_public_key_of(secret), public_key);
  EXPECT_EQ(std::string(CORVANE_PLUGIN_PUBLIC_KEY_B64), public_key);
  EXPECT_EQ(fs::status(CORVANE_TEST_SIGNING_KEY_FILE).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PluginKeys, ReleaseKeyIsAnotherValidKey) {
  const std::string release = TOOLS_RELEASE_PUBLIC_KEY;
  auto bytes = base64_decode(release);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(release, std::string(CORVANE_PLUGIN_PUBLIC_KEY_B64));
}

TEST(PluginKeys, HelperSignedPluginVerifiesOnlyUnderTheTestKey) {
  // The helper signs a copy, so the fixture folder is never written to.
  EXPECT_FALSE(fs::exists(fs::path(TOOLS_TEST_PLUGIN_DIR) / "signature.sig"));

  TempDir dir;
  ChildResult unzipped = run_child(UNZIP_PROGRAM, {.args = {"-q", TOOLS_SIGNED_TEST_PLUGIN_ZIP, "-d",
                                                            dir.path().string()},
                                                   .env = {}, .cwd = {}, .before_exec = {}});
  ASSERT_EQ(unzipped.exit_code, 0) << unzipped.err;
  EXPECT_EQ(read_file(dir.path() / "plugin.toml"), read_file(fs::path(TOOLS_TEST_PLUGIN_DIR) / "plugin.toml"));
  EXPECT_EQ(read_file(dir.path() / "main.wasm"), read_file(fs::path(TOOLS_TEST_PLUGIN_DIR) / "main.wasm"));

  auto signature = base64_decode(read_file(dir.path() / "signature.sig"));
  ASSERT_TRUE(signature.has_value());
  const std::string manifest =
      manifest_of(read_file(dir.path() / "plugin.toml"), read_file(dir.path() / "main.wasm"));
  EXPECT_TRUE(openssl_verifies(CORVANE_PLUGIN_PUBLIC_KEY_B64, manifest, *signature));
  EXPECT_FALSE(openssl_verifies(TOOLS_RELEASE_PUBLIC_KEY, manifest, *signature));
}

}  // namespace
}  // namespace tools_test
