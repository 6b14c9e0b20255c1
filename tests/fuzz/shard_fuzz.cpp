// A manifest shard of a large snapshot, opened from its chunk.
#include "sealed_input.hpp"

#include "encrypted_backup/shard_reader.hpp"

using namespace corvane;
using namespace corvane::encrypted_backup;

namespace {

std::uint32_t little_u32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}

}  // namespace

// Layout: the manifest's reference to the shard (depth: 1 byte, prefix and
// record count: 4 bytes each, little-endian), then the shard's plaintext.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  auto plaintext = fuzz::bytes_of(data + 9, size - 9);
  auto chunk = fuzz::seal_as_chunk(plaintext);
  ShardRef reference{.id = chunk.id, .depth = data[0], .prefix = little_u32(data + 1), .count = little_u32(data + 5)};
  (void)open_manifest_shard(fuzz::bytes_of(data, size), reference, fuzz::seed_backup_id, fuzz::sealing_key());
  auto opened = open_manifest_shard(chunk.sealed, reference, fuzz::seed_backup_id, fuzz::sealing_key());
  if (!opened) return 0;
  auto records = parse_manifest_shard(plaintext, fuzz::seed_backup_id, reference);
  fuzz::require(records.has_value() && records->size() == reference.count, "an opened shard holds its count");
  return 0;
}
