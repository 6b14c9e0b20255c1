// The notes of temporary items in the application-data folder: the next
// start reads them to find what a killed run left beside a chosen place.
#include "fuzz_support.hpp"

#include "core/temp_item_notes.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto note = parse_temp_item_note(fuzz::text_of(data, size));
  if (!note) return 0;
  fuzz::require(!note->prefix.empty(), "a note names a prefix");
  fuzz::require(parse_temp_item_note(temp_item_note_text(*note)) == note, "a note written reads back the same");
  return 0;
}
