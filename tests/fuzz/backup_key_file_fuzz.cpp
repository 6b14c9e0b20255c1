// A backup key file a person imports (or the managed one, edited by hand):
// read, written back, and unlocked where its parameters are cheap enough to
// try on every input.
#include "fuzz_support.hpp"

#include "backup_key/backup_crypto.hpp"
#include "core/backup_key_file.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = parse_backup_key_file(fuzz::text_of(data, size));
  if (!file) return 0;
  if (auto stored = backup_key_file_text(*file)) {
    auto again = parse_backup_key_file(*stored);
    fuzz::require(again && *again == *file, "a key file written reads back the same");
  }
  // Every other choice of parameters meets the same checks before the
  // derivation; the smallest allowed one is the only one fast to derive.
  if (file->memory_kib <= 8192 && file->iterations <= 1 && file->parallelism <= 1) {
    auto key = unlock_backup_key_file(*file, "fuzz passphrase");
    if (!key) fuzz::require(!key.error().text().empty(), "a refused key file says why");
  }
  return 0;
}
