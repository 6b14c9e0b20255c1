#pragma once
// The sealed formats of a backup (manifest, shards, chunk lists) are read
// only after their seal opened, so a fuzzer mutating sealed bytes would meet
// nothing but the seal's refusal. Their targets take the plaintext instead,
// seal it with a fixed key the way the writer does, and open it through the
// real reader; the raw input is also offered as sealed bytes, for the
// envelope checks.
#include "backup_key/backup_crypto.hpp"
#include "encrypted_backup/chunk_store.hpp"
#include "fuzz_support.hpp"

#include <string>

namespace corvane::fuzz {

inline const BackupKey& sealing_key() {
  static const BackupKey key = [] {
    BackupKey k;
    k.fill(0x5a);
    return k;
  }();
  return key;
}

// The ID the seeds' plaintexts were written under.
inline const std::string seed_backup_id = "0123456789abcdef0123456789abcdef";

struct SealedChunk {
  std::string id;  // as the chunk store names it
  Bytes sealed;
};

inline SealedChunk seal_as_chunk(std::span<const std::uint8_t> plaintext) {
  auto sealed = seal(plaintext, sealing_key());
  require(sealed.has_value(), "sealing never fails");
  return {encrypted_backup::chunk_id(sealing_key(), plaintext), std::move(*sealed)};
}

}  // namespace corvane::fuzz
