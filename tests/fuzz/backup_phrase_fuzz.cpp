// A recovery phrase as the person types or pastes it.
#include "fuzz_support.hpp"

#include "backup_key/backup_crypto.hpp"
#include "backup_key/backup_phrase.hpp"

#include <algorithm>

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  (void)split_phrase_words(text);
  auto decoded = decode_backup_phrase(text);
  if (!decoded) return 0;
  // The phrase written for what was read must read back to the same key.
  auto id = hex_decode(decoded->backup_id);
  fuzz::require(id && id->size() == 16, "a decoded backup ID is 16 bytes of hex");
  std::array<std::uint8_t, 16> id_bytes{};
  std::copy(id->begin(), id->end(), id_bytes.begin());
  auto again = decode_backup_phrase(backup_phrase_text(decoded->key, id_bytes));
  fuzz::require(again && again->key == decoded->key && again->backup_id == decoded->backup_id,
                "a written phrase reads back to its key");
  return 0;
}
