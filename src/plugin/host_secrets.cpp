// secret_get and secret_set of module "corvane": text secrets of one plugin
// in the keychain, remembered for the life of the process.

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "core/strict_json.hpp"
#include "plugin/files.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/host_services.hpp"
#include "plugin/instance.hpp"
#include "plugin/raw_deflate.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;
using Json = nlohmann::json;

constexpr std::string_view secrets_service = "app.corvane.plugin-secrets";

// A stored secret is inflated at most to what one reply can carry; a larger
// one reads as absent, like one that does not inflate.
constexpr std::size_t max_secret_bytes = max_plugin_io_bytes;

struct SecretCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> entries;
};

SecretCache& secret_cache() {
  static SecretCache cache;
  return cache;
}

struct SecretSetWire {
  std::string key;
  std::string value;
};

ErrorOr<SecretSetWire> read_secret_set(const json::Value& root) {
  SecretSetWire wire;
  if (root.node().kind == json::Kind::Array) {
    auto items = TRY(root.items());
    if (items.size() != 2)
      return fail(root.error(fmt::format("invalid length {}, expected struct SecretSetWire with 2 elements", items.size())));
    wire.key = TRY(items[0].string());
    wire.value = TRY(items[1].string());
    return wire;
  }
  TRY(root.fields("struct SecretSetWire",
                  {
                      {"key", true, [&](const json::Value& v) -> ErrorOr<void> {
                         wire.key = TRY(v.string());
                         return {};
                       }},
                      {"value", true, [&](const json::Value& v) -> ErrorOr<void> {
                         wire.value = TRY(v.string());
                         return {};
                       }},
                  }));
  return wire;
}

std::string account_of(std::string_view plugin, std::string_view key) { return fmt::format("{}:{}", plugin, key); }

// The keychain holds text, so the compressed bytes are kept as base64.
std::optional<std::string> decode_stored_secret(std::string_view stored) {
  auto compressed = base::base64_decode(stored);
  if (!compressed) return std::nullopt;
  auto inflated = inflate_raw(*compressed, max_secret_bytes);
  if (!inflated) return std::nullopt;
  std::string text(inflated->begin(), inflated->end());
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

Json secret_get_reply(std::string_view plugin, const std::string& key) {
  SecretCache& cache = secret_cache();
  std::lock_guard lock(cache.mutex);
  auto slot = std::make_pair(std::string(plugin), key);
  if (auto it = cache.entries.find(slot); it != cache.entries.end())
    return Json{{"ok", true}, {"value", it->second ? Json(*it->second) : Json(nullptr)}};
  auto keychain = host_keychain();
  if (!keychain) return failure_reply(fmt::format("failed to access keychain: {}", keychain.error()));
  auto stored = (*keychain)->get(secrets_service, account_of(plugin, key));
  if (!stored) return failure_reply(fmt::format("failed to read secret: {}", stored.error()));
  std::optional<std::string> value = *stored ? decode_stored_secret(**stored) : std::nullopt;
  cache.entries[slot] = value;
  return Json{{"ok", true}, {"value", value ? Json(*value) : Json(nullptr)}};
}

Json secret_set_reply(std::string_view plugin, std::span<const std::uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto wire = json::read_record(text, read_secret_set);
  if (!wire) return failure_reply(fmt::format("invalid secret_set input: {}", wire.error()));
  SecretCache& cache = secret_cache();
  std::lock_guard lock(cache.mutex);
  auto compressed = deflate_raw(as_bytes(wire->value));
  if (!compressed) return failure_reply(fmt::format("failed to compress secret: {}", compressed.error()));
  auto keychain = host_keychain();
  if (!keychain) return failure_reply(fmt::format("failed to access keychain: {}", keychain.error()));
  if (auto saved = (*keychain)->set(secrets_service, account_of(plugin, wire->key), base::base64_encode(*compressed)); !saved)
    return failure_reply(fmt::format("failed to save secret: {}", saved.error()));
  cache.entries[{std::string(plugin), wire->key}] = wire->value;
  return Json{{"ok", true}};
}

ErrorOr<void> secret_get(HostCall& call, const wi::Values& params, wi::Values& results) {
  TRY(require_guest_memory(call));
  Bytes key = TRY(call.copy_from_guest(param_u32(params, 0), param_u32(params, 1)));
  return reply_json(call, results, secret_get_reply(call.plugin().state().plugin_name, base::lossy_utf8(as_text(key))));
}

ErrorOr<void> secret_set(HostCall& call, const wi::Values& params, wi::Values& results) {
  TRY(require_guest_memory(call));
  Bytes input = TRY(call.copy_from_guest(param_u32(params, 0), param_u32(params, 1)));
  return reply_json(call, results, secret_set_reply(call.plugin().state().plugin_name, input));
}

const HostFunctionRegistration registration{HostPermission::OAuth,
                                            {
                                                {"secret_set", wi::FuncType({host_i32, host_i32}, {host_i64}), secret_set},
                                                {"secret_get", wi::FuncType({host_i32, host_i32}, {host_i64}), secret_get},
                                            }};

}  // namespace
}  // namespace corvane::plugin
