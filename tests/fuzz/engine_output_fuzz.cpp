// What the engine prints: status, history, file info and deltas, read line
// by line by the client.
#include "fuzz_support.hpp"

#include "versions/file_history.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/output_lines.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/revision_id.hpp"
#include "zarn_client/status.hpp"

using namespace corvane;

// Splits the text and tries the line readers on each piece, then gives the whole text to every
// larger parser, whatever the others made of it; their results are dropped, so only a crash there
// counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text_of(data, size);
  for (std::string_view line : output_lines(text)) {
    // For "a\nb" the pieces must be free of the "\n"; empty pieces pass.
    fuzz::require(line.find('\n') == std::string_view::npos, "an output line holds no line feed");
    std::string_view key, value;
    (void)split_key_line(line, key, value);
    (void)parse_utc_offset(line);
    (void)RevisionId::parse(line);
  }
  (void)parse_status_output(text);
  (void)parse_status_header(text);
  (void)parse_history_record(text);
  (void)parse_file_info(text);
  (void)parse_delta_changes(text);
  return 0;
}
