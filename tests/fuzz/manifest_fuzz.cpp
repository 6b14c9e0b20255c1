// manifest.enc of an encrypted snapshot.
#include "sealed_input.hpp"

#include "encrypted_backup/manifest.hpp"

using namespace corvane;
using namespace corvane::encrypted_backup;

// Reads the input as a manifest file as it stands, then sealed under the key the decoder gets, so
// that arbitrary plaintext reaches the parser behind the decryption.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plaintext = fuzz::bytes_of(data, size);
  (void)decode_backup_manifest(plaintext, fuzz::seed_backup_id, fuzz::sealing_key());
  auto sealed = seal(plaintext, fuzz::sealing_key());
  fuzz::require(sealed.has_value(), "sealing never fails");
  auto manifest = decode_backup_manifest(*sealed, fuzz::seed_backup_id, fuzz::sealing_key());
  if (!manifest) return 0;
  // What was read, written again, reads back the same.
  auto again = parse_backup_manifest(manifest_json(*manifest));
  // The second reading skips sealing; a refusal of the written JSON fails here too, before the
  // comparison.
  fuzz::require(again && *again == *manifest, "a read manifest survives writing");
  return 0;
}
