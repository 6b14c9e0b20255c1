#pragma once
// An engine run's standard output held as pieces of whole lines. A first
// scan of a million files answers tens of megabytes: one string grown by
// doubling reaches up to twice that while the run is still alive beside it,
// and the list read from it is built next to it. Pieces hold the output at
// its size, and a reader can take them one by one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using OutputPieces = std::vector<std::string>;

// A piece is closed at the first line end once it holds this many bytes.
inline constexpr std::size_t output_piece_bytes = std::size_t{1} << 20;

// Appends bytes as they were read; every piece but the last ends with '\n',
// so no line and no character is cut between two pieces.
void append_output(OutputPieces& pieces, std::string_view bytes);

// The pieces as one text (the one piece itself when there is only one).
std::string joined_output(OutputPieces pieces);

}  // namespace corvane
