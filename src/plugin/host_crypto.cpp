// encrypt and decrypt of module "corvane": one AES-256-GCM key shared by
// every plugin of the installation, kept in the keychain.

#include "backup_key/backup_crypto.hpp"
#include "base/base64.hpp"
#include "plugin/host_replies.hpp"
#include "plugin/host_services.hpp"
#include "plugin/instance.hpp"

#include <algorithm>
#include <mutex>

namespace corvane::plugin {
namespace {

namespace wi = wabt::interp;

constexpr std::string_view shared_key_service = "app.corvane.desktop";
constexpr std::string_view shared_key_account = "shared-key";

// Two first uses at the same moment would each store a key of their own;
// creation is serialised so that every caller ends with the stored one.
std::mutex creation_mutex;

ErrorOr<BackupKey> host_shared_key() {
  auto keychain = host_keychain();
  if (!keychain) return fail_without_code(fmt::format("failed to access keychain: {}", keychain.error()));
  std::lock_guard lock(creation_mutex);
  auto stored = (*keychain)->get(shared_key_service, shared_key_account);
  if (!stored) return fail_without_code(fmt::format("failed to access keychain: {}", stored.error()));
  if (*stored) {
    auto decoded = base::base64_decode(**stored);
    if (!decoded) return fail_without_code(fmt::format("stored key is corrupted: {}", decoded.error()));
    if (decoded->size() != 32) return fail_without_code("stored key has unexpected length");
    BackupKey key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
  }
  BackupKey key;
  TRY(fill_random(key));
  if (auto saved = (*keychain)->set(shared_key_service, shared_key_account, base::base64_encode(key)); !saved)
    return fail_without_code(fmt::format("failed to save key to keychain: {}", saved.error()));
  return key;
}

// The guest's bytes, read where they lie: a range outside memory is refused
// as such, and one whose reply could not cross back (the I/O cap, with the
// 28 bytes of nonce and tag either way) before anything is paid or copied.
// The range is paid by its length, as every byte a host call moves.
ErrorOr<std::span<const std::uint8_t>> guest_input(HostCall& call, const wi::Values& params, std::uint64_t largest) {
  std::uint32_t address = param_u32(params, 0), length = param_u32(params, 1);
  auto memory = call.plugin().memory_export("memory");
  if (!memory) return fail_without_code("plugin does not export memory");
  std::uint64_t size = memory->ByteSize();
  if (address > size || length > size - address) return fail_without_code("failed to read guest memory: out of bounds memory access");
  if (length > largest) return fail_without_code(fmt::format("plugin I/O exceeds the {} MiB limit", 64));
  TRY(call.charge(length));
  return std::span<const std::uint8_t>(memory->UnsafeData() + address, length);
}

// Sealed or opened before the reply's `alloc` can move guest memory.
ErrorOr<void> encrypt(HostCall& call, const wi::Values& params, wi::Values& results) {
  auto plaintext = TRY(guest_input(call, params, max_plugin_io_bytes - sealed_overhead));
  BackupKey key = TRY(host_shared_key());
  return reply_bytes(call, results, TRY(seal(plaintext, key)));
}

ErrorOr<void> decrypt(HostCall& call, const wi::Values& params, wi::Values& results) {
  auto sealed = TRY(guest_input(call, params, max_plugin_io_bytes + sealed_overhead));
  BackupKey key = TRY(host_shared_key());
  return reply_bytes(call, results, TRY(open_sealed(sealed, key)));
}

const HostFunctionRegistration registration{HostPermission::Crypto,
                                            {
                                                {"encrypt", wi::FuncType({host_i32, host_i32}, {host_i64}), encrypt},
                                                {"decrypt", wi::FuncType({host_i32, host_i32}, {host_i64}), decrypt},
                                            }};

}  // namespace
}  // namespace corvane::plugin
