/*
 * Refuses records whose paths could not all exist as files in one tree. A first pass gathers every
 * path, so that the second finds a clash whichever record comes first.
 */
#include "encrypted_backup/record_paths.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace corvane::encrypted_backup {

ErrorOr<void> check_record_paths(std::span<const FileRecord> records) {
  std::set<std::string_view> paths;
  for (const FileRecord& record : records) paths.insert(record.path);
  for (const FileRecord& record : records) {
    std::string_view path = record.path;
    // A system call ends a path at its first NUL and would aim at another
    // file; the text shows it as \0.
    if (path.find('\0') != std::string_view::npos) {
      std::string shown;
      for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
      return fail(codes::invalid_backup_manifest, "invalid path " + shown);
    }
    if (path.empty() || path.front() == '/') continue;
    // The bound takes in path.size() so that a trailing slash shows: "a/" gives "a", then start is
    // 2, the size, and the component is empty.
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = std::min(path.find('/', start), path.size());
      std::string_view component = path.substr(start, end - start);
      if (component.empty() || (component == "." && start > 0))
        return fail(codes::invalid_backup_manifest, "invalid path " + record.path);
      // For "a/b" this looks up "a"; the whole path is left out, since the set holds it already.
      if (end < path.size() && paths.contains(path.substr(0, end)))
        return fail(codes::invalid_backup_manifest, fmt::format("path {} lies inside the file {}", path, path.substr(0, end)));
      start = end + 1;
    }
  }
  return {};
}

}  // namespace corvane::encrypted_backup
