/*
 * Calls the host functions for time, randomness, sealing, secrets and device keys through real
 * plugin instances, and compares the replies with what the in-memory keychain holds. Two plugins
 * run side by side on the same keychain, which shows what is shared between them (the sealing key)
 * and what is separate (secrets and device keys). Tests that need a damaged entry write it into
 * the keychain first and then make the call that reads it. The last two tests start plugins of
 * their own to check how imports are linked.
 */
#include "base/base64.hpp"
#include "plugin_host_fixture.hpp"
#include "error_text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

using namespace corvane;
using namespace corvane::testkit;
using nlohmann::json;

namespace {

class PluginHostCrypto : public PluginHostFixture {
 protected:
  void SetUp() override {
    PluginHostFixture::SetUp();
    install("hostcalls-a");
    install("hostcalls-b");
    a = start("hostcalls-a");
    b = start("hostcalls-b");
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference a
    // and b without a check.
    ASSERT_TRUE(a && b);
  }
  std::unique_ptr<plugin::PluginInstance> a, b;
};

// Checks a signature outside the plugin host, with OpenSSL and the public key alone. Text that is
// not base64 counts as not verified, and so does a key of the wrong length, since no key object is
// made from it.
bool verifies(const std::string& public_key_b64, const std::string& message, const std::string& signature_b64) {
  auto key = base::base64_decode(public_key_b64);
  auto signature = base::base64_decode(signature_b64);
  if (!key || !signature) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message is verified in one call.
  // The test of pkey comes first and keeps a null key out of the calls after it.
  bool ok = pkey && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(context, signature->data(), signature->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

TEST_F(PluginHostCrypto, TimeAndRandomness) {
  std::string now = call0(*a, "now");
  ASSERT_EQ(now.size(), 8u);
  std::int64_t ms;
  // The reply is a byte string with no promise of alignment, so the integer is copied out and not
  // read through a cast pointer.
  std::memcpy(&ms, now.data(), 8);
  auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(expected - ms), 5000);
  EXPECT_EQ(call(*a, "random", u32(0)), "");
  EXPECT_EQ(call(*a, "random", u32(16)).size(), 16u);
  // A request above 4096 bytes is cut to 4096 and does not fail: 5000 and the largest 32-bit count
  // both give 4096.
  EXPECT_EQ(call(*a, "random", u32(5000)).size(), 4096u);
  EXPECT_EQ(call(*a, "random", u32(0xffffffffu)).size(), 4096u);
  EXPECT_NE(call(*a, "random", u32(32)), call(*a, "random", u32(32)));
}

TEST_F(PluginHostCrypto, SealedByOnePluginOpensInAnother) {
  std::string sealed = call(*a, "encrypt", "meet at noon");
  // The text has 12 characters and sealing adds 28 bytes, so 40 in all; the empty text below seals
  // to just those 28.
  ASSERT_EQ(sealed.size(), 12u + 28u);
  EXPECT_EQ(call(*b, "decrypt", sealed), "meet at noon");
  std::string empty = call(*a, "encrypt", "");
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(call(*a, "decrypt", empty), "");
  // Eleven bytes are refused for their length. Twenty-seven pass that check, though even an empty
  // text seals to 28, and fail in the decryption itself.
  EXPECT_EQ(call(*a, "decrypt", std::string(11, 'x')), "error: decrypt failed: encrypted data is corrupted (too short)");
  EXPECT_NE(call(*a, "decrypt", std::string(27, 'x')).find("decryption failed (wrong key or corrupted data)"),
            std::string::npos);
  // One flipped bit in the 40 bytes is enough for the whole text to be refused; no altered
  // plaintext comes back.
  sealed[20] ^= 1;
  EXPECT_NE(call(*a, "decrypt", sealed).find("decryption failed (wrong key or corrupted data)"), std::string::npos);
}

TEST_F(PluginHostCrypto, ASharedKeyOfTheWrongLengthIsKept) {
  // The entry is valid base64 but decodes to 31 bytes. Encrypting has to report it and leave it in
  // place, because a replacement key could not open what was sealed before.
  ASSERT_TRUE(keychain->set("app.corvane.desktop", "shared-key", base::base64_encode(plugin::Bytes(31, 7))));
  EXPECT_NE(call(*a, "encrypt", "x").find("stored key has unexpected length"), std::string::npos);
  EXPECT_EQ(**keychain->get("app.corvane.desktop", "shared-key"), base::base64_encode(plugin::Bytes(31, 7)));
}

TEST_F(PluginHostCrypto, SecretsArePerPlugin) {
  // A secret that was never set is a success with a null value, which keeps it apart from one set
  // to the empty string, as b does below.
  EXPECT_EQ(call(*a, "secret_get", "colour"), R"({"ok":true,"value":null})");
  EXPECT_EQ(call(*a, "secret_set", R"({"key":"colour","value":"blue","extra":1})"), R"({"ok":true})");
  EXPECT_EQ(call(*a, "secret_get", "colour"), R"({"ok":true,"value":"blue"})");
  EXPECT_EQ(call(*b, "secret_get", "colour"), R"({"ok":true,"value":null})");
  // The input may also be an array, read by position as key and then value. The unknown field
  // "extra" in the object form above is ignored.
  EXPECT_EQ(call(*b, "secret_set", R"(["colour",""])"), R"({"ok":true})");
  EXPECT_EQ(call(*b, "secret_get", "colour"), R"({"ok":true,"value":""})");
  EXPECT_EQ(call(*a, "secret_get", "colour"), R"({"ok":true,"value":"blue"})");
  // The keychain account is the plugin name, a colon and the key, so the same key in two plugins
  // makes two entries.
  EXPECT_TRUE(**keychain->get("app.corvane.plugin-secrets", "hostcalls-a:colour") !=
              **keychain->get("app.corvane.plugin-secrets", "hostcalls-b:colour"));
  auto reply = json::parse(call(*a, "secret_set", R"({"key":"k"})"));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("invalid secret_set input: ")) << reply;
  EXPECT_NE(reply["error"].get<std::string>().find("`value`"), std::string::npos) << reply;
}

TEST_F(PluginHostCrypto, ASecretThatDoesNotInflateReadsAsAbsent) {
  // The bytes are valid base64 but no compressed data: 0xff names neither a known zlib method nor
  // a usable deflate block type. The secret reads as null, and a later set replaces it.
  ASSERT_TRUE(keychain->set("app.corvane.plugin-secrets", "hostcalls-a:broken", base::base64_encode(plugin::Bytes{0xff, 0xff, 0xff})));
  EXPECT_EQ(call(*a, "secret_get", "broken"), R"({"ok":true,"value":null})");
  EXPECT_EQ(call(*a, "secret_set", R"({"key":"broken","value":"fixed"})"), R"({"ok":true})");
  EXPECT_EQ(call(*a, "secret_get", "broken"), R"({"ok":true,"value":"fixed"})");
}

TEST_F(PluginHostCrypto, DeviceKeysSignPerPlugin) {
  auto first = json::parse(call0(*a, "key_public"));
  ASSERT_EQ(first["ok"], true) << first;
  std::string key = first["key"];
  // Base64 turns 32 key bytes into 44 characters, and the 64 signature bytes below into 88.
  EXPECT_EQ(key.size(), 44u);
  // The first call makes the key and stores it; later calls return the same one until it is
  // deleted.
  EXPECT_EQ(json::parse(call0(*a, "key_public"))["key"], key);
  auto signed_reply = json::parse(call(*a, "key_sign", "message"));
  std::string signature = signed_reply["signature"];
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(verifies(key, "message", signature));
  EXPECT_FALSE(verifies(key, "massage", signature));
  // The other plugin has a key of its own: its signature does not verify under a's key.
  std::string other = json::parse(call(*b, "key_sign", "message"))["signature"];
  EXPECT_FALSE(verifies(key, "message", other));

  EXPECT_EQ(call0(*a, "key_delete"), R"({"ok":true})");
  // Deleting a key that is already gone succeeds too. The next request for the public key then
  // makes a new one.
  EXPECT_EQ(call0(*a, "key_delete"), R"({"ok":true})");
  EXPECT_NE(json::parse(call0(*a, "key_public"))["key"], key);

  // An unusable stored key is reported by both calls and not replaced, unlike a deleted one.
  ASSERT_TRUE(keychain->set("app.corvane.plugin-device-keys", "hostcalls-a", base::base64_encode(plugin::Bytes(64, 1))));
  EXPECT_EQ(call0(*a, "key_public"), R"({"error":"stored device key is corrupted","ok":false})");
  EXPECT_EQ(call(*a, "key_sign", "m"), R"({"error":"stored device key is corrupted","ok":false})");
}

// Starts no plugins in SetUp, so that a test can install one and alter it before it is started.
class PluginHostLinking : public PluginHostFixture {};

TEST_F(PluginHostLinking, WithoutMemoryOnlyTheClockWorks) {
  install("host-no-memory");
  auto plugin = start("host-no-memory");
  ASSERT_TRUE(plugin);
  // "now" hands on the clock's value itself, so it is read without the call convention.
  namespace wi = wabt::interp;
  wi::Thread thread(plugin->store());
  wi::Values results;
  wi::Trap::Ptr trap;
  ASSERT_FALSE(wabt::Failed(plugin->function_export("now")->Call(thread, {}, results, &trap)));
  // The clock counts milliseconds; a value in seconds would be about a thousand times smaller and
  // fail here.
  EXPECT_GT(results[0].Get<std::int64_t>(), 1'600'000'000'000);
  for (const char* name : {"random", "encrypt", "key_public", "start"})
    EXPECT_NE(call0(*plugin, name).find("plugin does not export memory"), std::string::npos) << name << ": " << call0(*plugin, name);
}

TEST_F(PluginHostLinking, PermissionsSelectTheHostFunctions) {
  // hostcalls imports every group; without all three permissions it cannot start.
  install("hostcalls-a");
  std::string manifest = read_text(host->plugins_folder / "hostcalls-a" / "plugin.toml");
  // Cuts the text from "network = true" up to the first "oauth" and keeps the rest. Both words
  // have to be in the manifest, with nothing else of importance between them.
  std::string without_network = manifest.substr(0, manifest.find("network = true")) + manifest.substr(manifest.find("oauth"));
  write_text(host->plugins_folder / "hostcalls-a" / "plugin.toml", without_network);
  // The edited manifest is signed again, so that the start fails on the import that has no host
  // function and not on the signature.
  ASSERT_EQ(seal_plugin(host->plugins_folder / "hostcalls-a", work / "resealed.zip").exit_code, 0);
  auto prepared = plugin::prepare_plugin_instance(*host, "hostcalls-a", std::nullopt, trusted_plugin_public_key());
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().text().find("`corvane::http_request"), std::string::npos) << prepared.error();
}
