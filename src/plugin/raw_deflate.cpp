/*
 * Packs and unpacks byte buffers with zlib, whole results in memory. Packing sizes its output up
 * front and runs in one step. Unpacking cannot know the size, so it grows the output by chunks
 * under the caller's limit.
 */
#include "plugin/raw_deflate.hpp"

#include <zlib.h>

namespace corvane::plugin {
namespace {

// The minus sign means no wrapper, the 15 a 32 KiB window.
constexpr int raw_window_bits = -15;
constexpr std::size_t chunk = 64 * 1024;

}  // namespace

ErrorOr<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> data) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, raw_window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail_without_code(stream.msg ? stream.msg : "failed to initialise the compressor");
  // The bound covers the worst case, so a single Z_FINISH call has room to end the stream.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  std::string message = stream.msg ? stream.msg : "compression did not finish";
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return fail_without_code(message);
  return out;
}

std::optional<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> data, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, raw_window_bits) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::vector<std::uint8_t> out;
  int result = Z_OK;
  while (result == Z_OK) {
    std::size_t used = out.size();
    // Checked before growing, so the output passes the limit by at most one chunk: with a limit of
    // 100000, two full chunks make 131072 and the loop stops.
    if (used > limit) break;
    out.resize(used + chunk);
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<uInt>(chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    out.resize(used + chunk - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END || out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace corvane::plugin
