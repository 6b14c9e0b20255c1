// Base64 text from records, plugins and replies.
#include "fuzz_support.hpp"

#include "base/base64.hpp"
#include "plugin/signature.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  // The decoder is strict: a byte string has one accepted text, so what it
  // accepts is exactly what the encoder writes.
  if (auto decoded = base::base64_decode(text)) fuzz::require(base::base64_encode(*decoded) == text, "accepted text re-encodes");
  auto back = base::base64_decode(base::base64_encode(fuzz::bytes_of(data, size)));
  fuzz::require(back && std::equal(back->begin(), back->end(), data, data + size) && back->size() == size,
                "encoded bytes decode to themselves");
  (void)plugin::decode_base64(text);
  (void)plugin::decode_public_key(text);
  (void)plugin::decode_signature_file(text);
  return 0;
}
