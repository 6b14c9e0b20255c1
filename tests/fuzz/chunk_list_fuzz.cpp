// A chunk list of a large file, opened from its chunk.
#include "sealed_input.hpp"

#include "encrypted_backup/chunk_store.hpp"
#include "encrypted_backup/shard_reader.hpp"

using namespace corvane;
using namespace corvane::encrypted_backup;

// Opens the input twice under one chunk ID: as it stands, where only a crash would count, then
// sealed, so that arbitrary plaintext can get as far as the list reader.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plaintext = fuzz::bytes_of(data, size);
  auto chunk = fuzz::seal_as_chunk(plaintext);
  (void)open_chunk_list(plaintext, chunk.id, fuzz::seed_backup_id, fuzz::sealing_key());
  auto chunks = open_chunk_list(chunk.sealed, chunk.id, fuzz::seed_backup_id, fuzz::sealing_key());
  if (!chunks) return 0;
  for (const std::string& id : *chunks) fuzz::require(is_chunk_id_text(id), "a listed chunk has a chunk ID");
  return 0;
}
