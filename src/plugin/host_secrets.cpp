// secret_get and secret_set of module "corvane": text secrets of one plugin
// in the keychain, the small ones recently used remembered.

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "core/strict_json.hpp"
#include "plugin/files.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/host_services.hpp"
#include "plugin/instance.hpp"
#include "plugin/raw_deflate.hpp"

#include <list>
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

// The secrets a plugin reads again and again (its tokens, mostly small) are
// kept so that each read spares the keychain, absent ones too. The cache is
// bounded, not by the number of plugins or keys but by what it holds: at
// most 1 MiB of names and values, the least recently used going first, and
// an entry whose key and value pass 16 KiB is never kept (it is read from
// the keychain each time), so no plugin can make the process keep what it
// stores.
constexpr std::size_t max_cached_bytes = std::size_t{1} << 20;
constexpr std::size_t max_cached_value = 16 * 1024;
// Counted for each entry beside its texts: the map node, the list node.
constexpr std::size_t entry_overhead = 128;

class SecretCache {
 public:
  using Slot = std::pair<std::string, std::string>;  // plugin name, secret key

  std::mutex mutex;

  // The remembered value (or absence), if any; it becomes the most recent.
  std::optional<std::optional<std::string>> find(const Slot& slot) {
    auto found = entries_.find(slot);
    if (found == entries_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, found->second.place);
    return found->second.value;
  }

  void remember(const Slot& slot, std::optional<std::string> value) {
    forget(slot);
    std::size_t texts = slot.first.size() + slot.second.size() + (value ? value->size() : 0);
    if (texts > max_cached_value) return;
    std::size_t size = entry_overhead + texts;
    order_.push_front(slot);
    entries_.emplace(slot, Entry{std::move(value), order_.begin(), size});
    bytes_ += size;
    while (bytes_ > max_cached_bytes) forget(order_.back());
  }

 private:
  struct Entry {
    std::optional<std::string> value;
    std::list<Slot>::iterator place;
    std::size_t size;
  };

  void forget(const Slot& slot) {
    auto found = entries_.find(slot);
    if (found == entries_.end()) return;
    bytes_ -= found->second.size;
    order_.erase(found->second.place);
    entries_.erase(found);
  }

  std::map<Slot, Entry> entries_;
  std::list<Slot> order_;  // most recently used first
  std::size_t bytes_ = 0;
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
                      {"key", true, [&](const json::Value& member) -> ErrorOr<void> {
                         wire.key = TRY(member.string());
                         return {};
                       }},
                      {"value", true, [&](const json::Value& member) -> ErrorOr<void> {
                         wire.value = TRY(member.string());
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
  if (auto kept = cache.find(slot)) return Json{{"ok", true}, {"value", *kept ? Json(**kept) : Json(nullptr)}};
  auto keychain = host_keychain();
  if (!keychain) return failure_reply(fmt::format("failed to access keychain: {}", keychain.error()));
  auto stored = (*keychain)->get(secrets_service, account_of(plugin, key));
  if (!stored) return failure_reply(fmt::format("failed to read secret: {}", stored.error()));
  std::optional<std::string> value = *stored ? decode_stored_secret(**stored) : std::nullopt;
  cache.remember(slot, value);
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
  cache.remember({std::string(plugin), wire->key}, std::move(wire->value));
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
