#pragma once
// File streams whose descriptor is close-on-exec, in place of std::ifstream
// and std::ofstream, which open theirs without it: a program another thread
// starts while one is open (a web process, a file manager) would hold the
// file for as long as it runs.

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <ostream>

namespace corvane::base {

// A descriptor just opened, with the errno of an open that failed.
struct OpenedFile {
  int fd;
  int error;
};

class InputFile : public std::istream {
 public:
  // Failed (operator! true, errno telling why) when the file cannot be opened.
  explicit InputFile(const std::filesystem::path& path);

 private:
  explicit InputFile(OpenedFile opened);
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

class OutputFile : public std::ostream {
 public:
  enum class Mode { replace, append };
  // Created when missing (mode 0666 less the umask); failed when it cannot be opened.
  explicit OutputFile(const std::filesystem::path& path, Mode mode = Mode::replace);
  // Writes what is buffered and closes; failed when either goes wrong.
  void close();

 private:
  OutputFile(OpenedFile opened, Mode mode);
  __gnu_cxx::stdio_filebuf<char> buffer_;
};

}  // namespace corvane::base
