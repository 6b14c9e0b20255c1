// What a failed engine run printed on its standard error, which names the
// user's files and carries whatever bytes they hold: classified into the
// error the page translates.
#include "fuzz_support.hpp"

#include "base/utf8.hpp"
#include "zarn_client/engine_process.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Error classified = classify_engine_failure(fuzz::text_of(data, size));
  fuzz::require(classified.code().has_value(), "a failed run is given a code");
  fuzz::require(base::is_valid_utf8(classified.text()), "the error is text the page can show");
  return 0;
}
