#include "zarn_client/output_pieces.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// Output read in the sizes a pipe hands out; lines of every length around
// the piece size, a line longer than a piece, and a text without a last line end.
TEST(OutputPieces, CutOnlyAfterLineEndsAndJoinToTheBytesRead) {
  std::string output;
  for (std::size_t i = 0; output.size() < 5 * output_piece_bytes; ++i) output += "A f" + std::string(i % 300, 'x') + "\n";
  output += std::string(output_piece_bytes + 17, 'y') + "\nM \xe6\x97\xa5\xe6\x9c\xac.txt\nD tail-without-end";
  for (std::size_t read_size : {std::size_t{1} << 16, std::size_t{4093}, output.size()}) {
    OutputPieces pieces;
    for (std::size_t at = 0; at < output.size(); at += read_size)
      append_output(pieces, std::string_view(output).substr(at, read_size));
    ASSERT_GE(pieces.size(), 5u);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].back(), '\n') << "piece " << i << " of reads of " << read_size;
      // Closed at the first line end once full: at most one line past the size.
      std::string_view before_last_line(pieces[i].data(), pieces[i].size() - 1);
      auto previous_end = before_last_line.rfind('\n');
      EXPECT_LT(previous_end == std::string_view::npos ? 0 : previous_end + 1, output_piece_bytes) << "piece " << i;
    }
    EXPECT_EQ(joined_output(std::move(pieces)), output) << "reads of " << read_size;
  }
}

TEST(OutputPieces, SmallAndEmptyOutputsAreOneText) {
  OutputPieces none;
  EXPECT_EQ(joined_output(std::move(none)), "");
  OutputPieces small;
  append_output(small, "A a.txt\n");
  append_output(small, "");
  append_output(small, "M b.txt\n");
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(joined_output(std::move(small)), "A a.txt\nM b.txt\n");
}

}  // namespace
}  // namespace corvane
