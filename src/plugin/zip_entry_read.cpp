// Reading one entry of a checked plugin ZIP: its data is read from where the
// structure checks placed it, inflated in blocks against the caller's budget,
// and held to the sizes and CRC its directory entry gives.
#include "plugin/zip_bytes.hpp"
#include "plugin/zip_reader.hpp"

#include "base/scope_exit.hpp"

#include <zlib.h>

#include <algorithm>

namespace corvane::plugin::zip {
namespace {

constexpr std::size_t block_size = 65536;
constexpr int raw_window_bits = -15;
constexpr std::uint16_t method_stored = 0;

std::unexpected<Error> read_fault(std::string_view why) { return fail_without_code(fmt::format("failed to read zip entry: {}", why)); }

// The compressed bytes of one entry, handed out in blocks.
class Input {
 public:
  Input(int fd, const Entry& entry) : fd_(fd), next_(entry.data_offset), left_(entry.compressed_size) {}
  bool done() const { return left_ == 0; }
  ErrorOr<Bytes> next() {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left_, block_size));
    auto bytes = read_at(fd_, next_, length);
    if (!bytes) return read_fault(bytes.error().text());
    next_ += length;
    left_ -= length;
    return bytes;
  }

 private:
  int fd_;
  std::uint64_t next_;
  std::uint64_t left_;
};

// Where the decompressed blocks go: the budget is lowered before a block is
// kept, and nothing beyond the recorded size is taken.
class Output {
 public:
  Output(const Entry& entry, std::uint64_t& budget) : entry_(entry), budget_(budget) {}
  ErrorOr<void> keep(std::span<const std::uint8_t> block) {
    if (block.size() > budget_) return fail(codes::plugin_zip_too_large, "decompressed plugin data exceeds the size limit");
    budget_ -= block.size();
    if (block.size() > entry_.size - bytes_.size())
      return read_fault(fmt::format("{} holds more than its recorded size", shown(entry_.name)));
    bytes_.insert(bytes_.end(), block.begin(), block.end());
    return {};
  }
  ErrorOr<Bytes> finish() {
    if (bytes_.size() != entry_.size) return read_fault(fmt::format("{} holds less than its recorded size", shown(entry_.name)));
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < bytes_.size(); at += block_size) {
      const auto length = static_cast<uInt>(std::min(block_size, bytes_.size() - at));
      crc = crc32(crc, bytes_.data() + at, length);
    }
    if (static_cast<std::uint32_t>(crc) != entry_.crc32) return read_fault("CRC error");
    return std::move(bytes_);
  }

 private:
  const Entry& entry_;
  std::uint64_t& budget_;
  Bytes bytes_;
};

ErrorOr<Bytes> read_stored(Input& input, Output& output) {
  while (!input.done()) TRY(output.keep(TRY(input.next())));
  return output.finish();
}

ErrorOr<Bytes> read_deflated(Input& input, Output& output, const Entry& entry) {
  z_stream stream{};
  if (inflateInit2(&stream, raw_window_bits) != Z_OK) return read_fault("cannot start decompression");
  base::ScopeExit end_stream([&stream] { inflateEnd(&stream); });
  Bytes compressed;
  std::vector<std::uint8_t> block(block_size);
  for (;;) {
    if (stream.avail_in == 0 && !input.done()) {
      compressed = TRY(input.next());
      stream.next_in = compressed.data();
      stream.avail_in = static_cast<uInt>(compressed.size());
    }
    stream.next_out = block.data();
    stream.avail_out = static_cast<uInt>(block.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      return read_fault(stream.msg != nullptr ? stream.msg : "the compressed data is damaged");
    TRY(output.keep(std::span(block).first(block.size() - stream.avail_out)));
    if (result == Z_STREAM_END) break;
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && input.done())
      return read_fault(fmt::format("the compressed data of {} ends inside its stream", shown(entry.name)));
  }
  // A reader that follows the stream rather than the recorded size would
  // take the bytes after its end for whatever they look like.
  if (stream.avail_in != 0 || !input.done())
    return ambiguous(fmt::format("the compressed data of {} goes on after its stream ends", shown(entry.name)));
  return output.finish();
}

}  // namespace

ErrorOr<Bytes> Archive::read(const Entry& entry, std::uint64_t& budget) const {
  if (!entry.readable()) return read_fault(fmt::format("{} is encrypted or compressed in an unknown way", shown(entry.name)));
  Input input(fd_, entry);
  Output output(entry, budget);
  if (entry.method == method_stored) return read_stored(input, output);
  return read_deflated(input, output, entry);
}

}  // namespace corvane::plugin::zip
