/*
 * Appends each path and its NUL to one buffer and records where it ends, so that a path or a whole
 * range is cut out as a view, valid until the list next changes.
 */
#include "zarn_client/path_list.hpp"

namespace corvane {

PathList::PathList(std::initializer_list<std::string_view> paths) {
  for (auto path : paths) push_back(path);
}

void PathList::reserve(std::size_t paths, std::size_t bytes) {
  ends_.reserve(paths);
  bytes_.reserve(bytes);
}

void PathList::push_back(std::string_view path) {
  bytes_.append(path);
  bytes_.push_back('\0');
  ends_.push_back(bytes_.size());
}

std::string_view PathList::operator[](std::size_t index) const {
  std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  // After "a" and "bc" the ends are 2 and 5, so index 1 starts at 2 and has 5 - 1 - 2 = 2 bytes.
  return std::string_view(bytes_).substr(begin, ends_[index] - 1 - begin);
}

std::string_view PathList::nul_joined(std::size_t first, std::size_t count) const {
  if (count == 0) return {};
  std::size_t begin = first == 0 ? 0 : ends_[first - 1];
  return std::string_view(bytes_).substr(begin, ends_[first + count - 1] - begin);
}

}  // namespace corvane
