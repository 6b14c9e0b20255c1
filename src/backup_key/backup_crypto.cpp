/*
 * Seals and opens byte blobs with AES-256-GCM, turns passphrases into wrapping keys with Argon2id,
 * and offers the hashing and hex helpers that go with them. Sealing takes a nonce from a
 * per-thread pool, and both directions key the same per-thread cipher context, so one operation
 * must finish before the next starts on that thread. Wrapping a backup key derives a key from the
 * passphrase and a new salt, seals the backup key under it and stores the blob in parts. Unlocking
 * validates the record, derives the same key again, joins the parts and opens them.
 */
#include "backup_key/backup_crypto.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace corvane {
namespace {

constexpr std::string_view too_short = "encrypted data is corrupted (too short)";
constexpr std::string_view decryption_failed = "decryption failed (wrong key or corrupted data)";
// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t gcm_plaintext_limit = (std::uint64_t{1} << 36) - 32;

// Takes the oldest queued OpenSSL error, then drops the rest so that a later failure on this
// thread does not report a stale cause.
std::string openssl_fault() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown cipher failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Lets the thread-local context below be freed when its thread ends.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Fetched once: an implicit fetch on every seal costs more than sealing a
// small chunk.
const EVP_CIPHER* aes_256_gcm() {
  // Lives until the process ends and is never freed. A failed fetch leaves null here for good, and
  // then no thread can build its context.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// One context per thread with the cipher bound once; every use sets key and
// nonce again, which restarts the whole GCM state. Allocating a context, or
// resetting it (which frees and rebuilds the cipher's state), per chunk is a
// measurable share of sealing a small chunk.
EVP_CIPHER_CTX* thread_cipher_context(const BackupKey& key, const std::uint8_t* nonce, bool encrypt) {
  // The direction bound here is only a start; the init below sets it again on every call. If
  // creation fails, the null stays for the life of the thread and every seal and open on it fails.
  thread_local CipherContext context = [] {
    CipherContext made(EVP_CIPHER_CTX_new());
    if (made && EVP_CipherInit_ex2(made.get(), aes_256_gcm(), nullptr, nullptr, 1, nullptr) != 1) made.reset();
    return made;
  }();
  // The null cipher argument keeps the AES-256-GCM bound at creation and replaces only key, nonce
  // and direction.
  if (!context || EVP_CipherInit_ex2(context.get(), nullptr, key.data(), nonce, encrypt ? 1 : 0, nullptr) != 1)
    return nullptr;
  return context.get();
}

// Nonces come from the random source in batches per thread: one draw per
// chunk costs about as much as encrypting a small chunk.
ErrorOr<void> draw_nonce(std::uint8_t* out) {
  // 340 nonces of 12 bytes, so one draw fetches 4080 bytes.
  constexpr std::size_t batch = 340 * sealed_nonce_size;
  thread_local std::array<std::uint8_t, batch> pool;
  // Starts at the end of the pool, which makes the first call on each thread fill it. If filling
  // fails, the early return leaves this at the end, so the next call tries again instead of
  // handing out unfilled bytes.
  thread_local std::size_t used = batch;
  if (used == batch) {
    TRY(fill_random(pool));
    used = 0;
  }
  std::memcpy(out, pool.data() + used, sealed_nonce_size);
  // A handed-out nonce never stays behind to be handed out again.
  OPENSSL_cleanse(pool.data() + used, sealed_nonce_size);
  used += sealed_nonce_size;
  return {};
}

// The cipher's input length is an int; longer inputs go in slices.
constexpr std::size_t cipher_slice = std::size_t{1} << 30;

// GCM yields exactly as many bytes as it is given, so input and output share one offset and a
// differing count is treated as failure. An input of 2.5 GiB runs as slices of 1, 1 and 0.5 GiB;
// an empty one makes no update call and succeeds.
template <typename Update>
bool run_in_slices(std::span<const std::uint8_t> input, std::uint8_t* output, Update update) {
  for (std::size_t done = 0; done < input.size(); done += cipher_slice) {
    int slice = static_cast<int>(std::min(cipher_slice, input.size() - done));
    int written = 0;
    if (update(output + done, &written, input.data() + done, slice) != 1 || written != slice) return false;
  }
  return true;
}

bool valid_hex_digit(char c) { return base::hex_digit_value(c) >= 0; }

}  // namespace

ErrorOr<void> fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return fail_without_code(fmt::format("random source failed: {}", openssl_fault()));
  return {};
}

ErrorOr<void> seal(std::span<const std::uint8_t> plaintext, const BackupKey& key, Bytes& sealed) {
  // Every failure goes through here, so the caller's buffer never keeps a partial blob.
  auto encryption_failed = [&](std::string_view fault) {
    sealed.clear();
    return fail_without_code(fmt::format("encryption failed: {}", fault));
  };
  if (plaintext.size() > gcm_plaintext_limit) return encryption_failed("plaintext exceeds the GCM length limit");
  // For 100 bytes of plaintext the blob has 128: nonce at 0 to 11, ciphertext at 12 to 111, tag at
  // 112 to 127.
  sealed.resize(plaintext.size() + sealed_overhead);
  if (auto drawn = draw_nonce(sealed.data()); !drawn) return encryption_failed(drawn.error().text());
  EVP_CIPHER_CTX* context = thread_cipher_context(key, sealed.data(), true);
  std::uint8_t* ciphertext = sealed.data() + sealed_nonce_size;
  // Finalising GCM writes no further bytes, so this count is not used. The call is still needed,
  // because the tag can be read only after it.
  int final_length = 0;
  if (!context ||
      !run_in_slices(plaintext, ciphertext,
                     [&](std::uint8_t* out, int* written, const std::uint8_t* in, int length) {
                       return EVP_EncryptUpdate(context, out, written, in, length);
                     }) ||
      EVP_EncryptFinal_ex(context, ciphertext + plaintext.size(), &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, sealed_tag_size, ciphertext + plaintext.size()) != 1)
    return encryption_failed(openssl_fault());
  return {};
}

ErrorOr<Bytes> seal(std::span<const std::uint8_t> plaintext, const BackupKey& key) {
  Bytes sealed;
  TRY(seal(plaintext, key, sealed));
  return sealed;
}

ErrorOr<std::size_t> open_sealed_into(std::span<const std::uint8_t> sealed, const BackupKey& key,
                                      std::span<std::uint8_t> out) {
  // Under 12 bytes not even the nonce is whole, which gives the "too short" text; 12 to 27 bytes
  // give the general decryption failure. Exactly 28 bytes is a sealed empty plaintext and passes.
  if (sealed.size() < sealed_overhead)
    return fail_without_code(std::string(sealed.size() < sealed_nonce_size ? too_short : decryption_failed));
  const std::size_t length = sealed.size() - sealed_overhead;
  if (out.size() < length) return fail_without_code("decryption failed: the output buffer is too small");
  auto ciphertext = sealed.subspan(sealed_nonce_size, length);
  // The tag is handed over as writable memory; copy it rather than cast.
  std::array<std::uint8_t, sealed_tag_size> tag;
  std::memcpy(tag.data(), sealed.data() + sealed_nonce_size + length, tag.size());
  EVP_CIPHER_CTX* context = thread_cipher_context(key, sealed.data(), false);
  int final_length = 0;
  // The decrypting updates write to the output before anything is verified; the final call alone
  // compares the tag, which must be set before it. That is why a failure has to wipe the output.
  bool verified = context &&
                  run_in_slices(ciphertext, out.data(),
                                [&](std::uint8_t* into, int* written, const std::uint8_t* in, int slice) {
                                  return EVP_DecryptUpdate(context, into, written, in, slice);
                                }) &&
                  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, sealed_tag_size, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(context, out.data() + length, &final_length) == 1;
  if (!verified) {
    // A wrong key is an expected outcome, so its queued errors are dropped rather than left for
    // the next openssl_fault.
    ERR_clear_error();
    // No byte of an unverified plaintext leaves this function.
    OPENSSL_cleanse(out.data(), length);
    return fail_without_code(std::string(decryption_failed));
  }
  return length;
}

ErrorOr<void> open_sealed(std::span<const std::uint8_t> sealed, const BackupKey& key, Bytes& plaintext) {
  // The size test keeps the subtraction from wrapping below 28 bytes; open_sealed_into then
  // reports the short input itself.
  plaintext.resize(sealed.size() < sealed_overhead ? 0 : sealed.size() - sealed_overhead);
  auto opened = open_sealed_into(sealed, key, plaintext);
  if (!opened) {
    plaintext.clear();
    return std::unexpected(opened.error());
  }
  return {};
}

ErrorOr<Bytes> open_sealed(std::span<const std::uint8_t> sealed, const BackupKey& key) {
  Bytes plaintext;
  TRY(open_sealed(sealed, key, plaintext));
  return plaintext;
}

ErrorOr<BackupKey> derive_key_argon2id(std::string_view passphrase, std::span<const std::uint8_t, 16> salt,
                                       std::uint32_t memory_kib, std::uint32_t iterations, std::uint32_t parallelism) {
  if (passphrase.empty()) return fail(codes::invalid_passphrase, "passphrase must not be empty");
  // On unlock these numbers come from the key file, so the bounds cap what a file can make the
  // derivation cost: 8 to 256 MiB of memory, 1 to 10 passes, 1 to 8 lanes. The creation parameters
  // must stay inside them, or wrap_backup_key fails.
  if (memory_kib < 8192 || memory_kib > 262144 || iterations < 1 || iterations > 10 || parallelism < 1 || parallelism > 8)
    return fail(codes::invalid_backup_key_file, "KDF parameters are outside supported limits");
  if (passphrase.size() > std::numeric_limits<std::uint32_t>::max())
    return fail_without_code(fmt::format("failed to derive backup key encryption key: {}", argon2_error_message(ARGON2_PWD_TOO_LONG)));
  BackupKey derived{};
  // The context is filled by hand to pin the version rather than take the
  // library's default.
  Bytes password(passphrase.begin(), passphrase.end());
  // The context takes writable pointers, so password and salt are passed as copies.
  Bytes salt_copy(salt.begin(), salt.end());
  // Zeroing leaves the optional secret, associated data and allocator callbacks unset.
  argon2_context context{};
  context.out = derived.data();
  context.outlen = derived.size();
  context.pwd = password.data();
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = salt_copy.data();
  context.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  context.t_cost = iterations;
  context.m_cost = memory_kib;
  context.lanes = parallelism;
  context.threads = parallelism;
  // wrap_backup_key records no Argon2 version, so another value here would derive different keys
  // and existing key files would no longer open.
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  int status = argon2_ctx(&context, Argon2_id);
  // Wiped before the status is looked at, so success and failure both clear the copy.
  OPENSSL_cleanse(password.data(), password.size());
  if (status != ARGON2_OK)
    return fail_without_code(fmt::format("failed to derive backup key encryption key: {}", argon2_error_message(status)));
  return derived;
}

ErrorOr<BackupKeyFile> wrap_backup_key(const std::string& backup_id, const BackupKey& key, std::string_view passphrase,
                                       const BackupHints& hints) {
  std::array<std::uint8_t, 16> salt{};
  TRY(fill_random(salt));
  auto wrapping_key = TRY(derive_key_argon2id(passphrase, salt, created_memory_kib, created_iterations, created_parallelism));
  auto sealed = seal(key, wrapping_key);
  OPENSSL_cleanse(wrapping_key.data(), wrapping_key.size());
  if (!sealed) return fail(std::move(sealed).error());
  // The sealed 32-byte key is 60 bytes long: the first 12 go into the nonce field, the other 48,
  // ciphertext and tag together, into the encrypted key field.
  std::span<const std::uint8_t> blob(*sealed);
  return BackupKeyFile{
      .version = 1,
      .backup_id = backup_id,
      .kdf = "argon2id",
      .memory_kib = created_memory_kib,
      .iterations = created_iterations,
      .parallelism = created_parallelism,
      .salt = base::base64_encode(salt),
      .nonce = base::base64_encode(blob.first(sealed_nonce_size)),
      .encrypted_key = base::base64_encode(blob.subspan(sealed_nonce_size)),
      .hints = hints,
  };
}

ErrorOr<BackupKey> unlock_backup_key_file(const BackupKeyFile& file, std::string_view passphrase) {
  if (file.version != 1) return fail(codes::unsupported_backup_key_version, "unsupported backup key file version");
  if (file.kdf != "argon2id") return fail(codes::unsupported_backup_kdf, "unsupported key derivation function");
  TRY(check_backup_id(file.backup_id));
  // Decoded in the order salt, nonce, encrypted key; the first one that fails decides the reported
  // error.
  Bytes fields[3];
  const std::string* texts[3] = {&file.salt, &file.nonce, &file.encrypted_key};
  for (int i = 0; i < 3; ++i) {
    auto decoded = base::base64_decode(*texts[i]);
    if (!decoded) return fail(codes::invalid_backup_key_file, fmt::format("invalid base64 field: {}", decoded.error()));
    fields[i] = std::move(*decoded);
  }
  const Bytes& salt = fields[0];
  // 48 is the 32-byte key plus its 16-byte tag. Checking the salt size here also makes the
  // fixed-size span below valid.
  if (salt.size() != 16 || fields[1].size() != sealed_nonce_size || fields[2].size() != 48)
    return fail(codes::invalid_backup_key_file, "invalid encrypted key dimensions");
  // Uses the parameters stored in the file, not the creation constants, so files written with
  // other values within the limits still open.
  auto wrapping_key = TRY(derive_key_argon2id(passphrase, std::span<const std::uint8_t, 16>(salt.data(), 16),
                                              file.memory_kib, file.iterations, file.parallelism));
  // Puts the nonce back in front of ciphertext and tag, the layout that open_sealed expects.
  Bytes sealed = fields[1];
  sealed.insert(sealed.end(), fields[2].begin(), fields[2].end());
  auto opened = open_sealed(sealed, wrapping_key);
  OPENSSL_cleanse(wrapping_key.data(), wrapping_key.size());
  if (!opened) return fail(codes::wrong_passphrase, "passphrase is incorrect or the key file is damaged");
  if (opened->size() != 32) return fail(codes::invalid_backup_key_file, "invalid backup key length");
  BackupKey key;
  std::copy(opened->begin(), opened->end(), key.begin());
  OPENSSL_cleanse(opened->data(), opened->size());
  return key;
}

ErrorOr<void> check_backup_id(std::string_view id) {
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), valid_hex_digit))
    return fail(codes::invalid_backup_key_file, "invalid backup ID");
  return {};
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest;
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest digest;
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), digest.data(), &length);
  return digest;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // After this check no digit value can be negative in the loop below. Empty text passes and gives
  // an empty result, not none.
  if (text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), valid_hex_digit)) return std::nullopt;
  Bytes out(text.size() / 2);
  // The first digit of a pair is the high half: "4f" becomes 4 * 16 + 15 = 79.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(base::hex_digit_value(text[2 * i]) << 4 |
                                       base::hex_digit_value(text[2 * i + 1]));
  return out;
}

}  // namespace corvane
