// device_key_public, device_key_sign and device_key_delete of module
// "corvane": one Ed25519 key per plugin whose seed never leaves the host.

#include "backup_key/backup_crypto.hpp"
#include "base/base64.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/host_services.hpp"
#include "plugin/instance.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <mutex>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;
using Json = nlohmann::json;

constexpr std::string_view device_keys_service = "app.corvane.plugin-device-keys";

// An Ed25519 signature costs the host about what a few thousand guest
// instructions do, beside the base every call pays.
constexpr std::uint64_t signature_fuel = 3'000;

using PrivateKey = std::shared_ptr<EVP_PKEY>;
using Seed = std::array<std::uint8_t, 32>;

// Two first uses of one plugin at the same moment would each store a seed;
// creation is serialised so that both sign with the stored one. The lock
// also guards the derived keys.
std::mutex creation_mutex;

// Deriving a key from its seed costs about as much as a signature, so the
// key of the seed each plugin used last is kept. The seed is still read from
// the keychain at every call, and a key is used only for the very seed it
// was derived from: one replaced or deleted outside the application is seen
// at once. Kept for the few plugins used last.
constexpr std::size_t max_derived_keys = 16;
struct DerivedKey {
  std::string plugin;
  Seed seed;
  PrivateKey key;
};
std::list<DerivedKey> derived_keys;  // most recently used first

void forget_derived(std::list<DerivedKey>::iterator at) {
  OPENSSL_cleanse(at->seed.data(), at->seed.size());
  derived_keys.erase(at);
}

PrivateKey key_from_seed(std::string_view plugin, std::span<const std::uint8_t> seed) {
  for (auto at = derived_keys.begin(); at != derived_keys.end(); ++at) {
    if (at->plugin != plugin) continue;
    if (CRYPTO_memcmp(at->seed.data(), seed.data(), at->seed.size()) == 0) {
      derived_keys.splice(derived_keys.begin(), derived_keys, at);
      return at->key;
    }
    forget_derived(at);
    break;
  }
  PrivateKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!key) return key;
  DerivedKey& kept = derived_keys.emplace_front(DerivedKey{std::string(plugin), {}, key});
  std::copy(seed.begin(), seed.end(), kept.seed.begin());
  if (derived_keys.size() > max_derived_keys) forget_derived(std::prev(derived_keys.end()));
  return key;
}

// The keychain holds text, so the 32-byte seed is kept as base64.
ErrorOr<PrivateKey> host_device_key(std::string_view plugin) {
  auto keychain = host_keychain();
  if (!keychain) return fail_without_code(fmt::format("failed to access keychain: {}", keychain.error()));
  std::lock_guard lock(creation_mutex);
  auto stored = (*keychain)->get(device_keys_service, plugin);
  if (!stored) return fail_without_code(fmt::format("failed to read device key: {}", stored.error()));
  if (*stored) {
    auto seed = base::base64_decode(**stored);
    if (!seed || seed->size() != 32) return fail_without_code("stored device key is corrupted");
    PrivateKey key = key_from_seed(plugin, *seed);
    OPENSSL_cleanse(seed->data(), seed->size());
    if (!key) return fail_without_code("stored device key is corrupted");
    return key;
  }
  Seed seed;
  TRY(fill_random(seed));
  if (auto saved = (*keychain)->set(device_keys_service, plugin, base::base64_encode(seed)); !saved)
    return fail_without_code(fmt::format("failed to save device key: {}", saved.error()));
  PrivateKey key = key_from_seed(plugin, seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) return fail_without_code("failed to save device key: the key could not be derived");
  return key;
}

ErrorOr<std::string> public_key_text(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> raw;
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
    return fail_without_code("stored device key is corrupted");
  return base::base64_encode(raw);
}

ErrorOr<std::string> signature_text(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> signature;
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1)
    return fail_without_code("failed to sign with the device key");
  return base::base64_encode(signature);
}

Json public_reply(std::string_view plugin) {
  auto key = host_device_key(plugin);
  if (!key) return failure_reply(key.error().text());
  auto text = public_key_text(key->get());
  if (!text) return failure_reply(text.error().text());
  return Json{{"key", *text}, {"ok", true}};
}

Json sign_reply(std::string_view plugin, std::span<const std::uint8_t> message) {
  auto key = host_device_key(plugin);
  if (!key) return failure_reply(key.error().text());
  auto text = signature_text(key->get(), message);
  if (!text) return failure_reply(text.error().text());
  return Json{{"ok", true}, {"signature", *text}};
}

Json delete_reply(std::string_view plugin) {
  auto keychain = host_keychain();
  if (!keychain) return failure_reply(fmt::format("failed to access keychain: {}", keychain.error()));
  std::lock_guard lock(creation_mutex);
  for (auto at = derived_keys.begin(); at != derived_keys.end();) {
    auto here = at++;
    if (here->plugin == plugin) forget_derived(here);
  }
  if (auto removed = (*keychain)->remove(device_keys_service, plugin); !removed)
    return failure_reply(fmt::format("failed to delete device key: {}", removed.error()));
  return Json{{"ok", true}};
}

ErrorOr<void> device_key_public(HostCall& call, const wi::Values&, wi::Values& results) {
  TRY(require_guest_memory(call));
  return reply_json(call, results, public_reply(call.plugin().state().plugin_name));
}

ErrorOr<void> device_key_sign(HostCall& call, const wi::Values& params, wi::Values& results) {
  TRY(require_guest_memory(call));
  TRY(call.charge(signature_fuel));
  Bytes message = TRY(call.copy_from_guest(param_u32(params, 0), param_u32(params, 1)));
  return reply_json(call, results, sign_reply(call.plugin().state().plugin_name, message));
}

ErrorOr<void> device_key_delete(HostCall& call, const wi::Values&, wi::Values& results) {
  TRY(require_guest_memory(call));
  return reply_json(call, results, delete_reply(call.plugin().state().plugin_name));
}

const HostFunctionRegistration registration{
    HostPermission::OAuth,
    {
        {"device_key_public", wi::FuncType({}, {host_i64}), device_key_public},
        {"device_key_sign", wi::FuncType({host_i32, host_i32}, {host_i64}), device_key_sign},
        {"device_key_delete", wi::FuncType({}, {host_i64}), device_key_delete},
    }};

}  // namespace
}  // namespace corvane::plugin
