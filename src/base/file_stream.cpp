#include "base/file_stream.hpp"

#include <cerrno>
#include <fcntl.h>

namespace corvane::base {
namespace {

constexpr std::size_t buffer_size = 65536;

OpenedFile open_file(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  return {fd, fd < 0 ? errno : 0};
}

// The buffer owns the descriptor from here and closes it. A failed open
// fails the stream, with errno the open's again (the buffer's own attempt
// on no descriptor changed it).
void attach(std::ios& stream, std::filebuf& buffer, const OpenedFile& opened) {
  if (buffer.is_open()) {
    stream.rdbuf(&buffer);
    return;
  }
  stream.setstate(std::ios::failbit);
  errno = opened.error;
}

constexpr int output_flags(OutputFile::Mode mode) {
  return O_WRONLY | O_CREAT | (mode == OutputFile::Mode::append ? O_APPEND : O_TRUNC);
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path) : InputFile(open_file(path, O_RDONLY)) {}

InputFile::InputFile(OpenedFile opened)
    : std::istream(nullptr), buffer_(opened.fd, std::ios::in | std::ios::binary, buffer_size) {
  attach(*this, buffer_, opened);
}

OutputFile::OutputFile(const std::filesystem::path& path, Mode mode) : OutputFile(open_file(path, output_flags(mode)), mode) {}

OutputFile::OutputFile(OpenedFile opened, Mode mode)
    : std::ostream(nullptr),
      buffer_(opened.fd, std::ios::out | std::ios::binary | (mode == Mode::append ? std::ios::app : std::ios::trunc),
              buffer_size) {
  attach(*this, buffer_, opened);
}

void OutputFile::close() {
  if (!buffer_.close()) setstate(std::ios::failbit);
}

}  // namespace corvane::base
