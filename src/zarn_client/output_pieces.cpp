#include "zarn_client/output_pieces.hpp"

namespace corvane {

void append_output(OutputPieces& pieces, std::string_view bytes) {
  while (!bytes.empty()) {
    if (pieces.empty()) pieces.emplace_back();
    std::string& last = pieces.back();
    std::size_t room = last.size() < output_piece_bytes ? output_piece_bytes - last.size() : 0;
    // The first line end at or past the piece's size closes it.
    std::size_t end = bytes.find('\n', room == 0 ? 0 : room - 1);
    if (end == std::string_view::npos) {
      last.append(bytes);
      return;
    }
    last.append(bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    pieces.emplace_back();
    // Sized once: a piece is not regrown by doubling (a line longer than the rest of it may still grow it).
    pieces.back().reserve(output_piece_bytes + 4096);
  }
}

std::string joined_output(OutputPieces pieces) {
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  if (pieces.size() == 1) return std::move(pieces.front());
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (auto& piece : pieces) {
    text.append(piece);
    piece = std::string();
  }
  return text;
}

}  // namespace corvane
