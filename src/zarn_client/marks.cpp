/*
 * Reads and edits the marks in a project's settings file; an edit needs the project open and holds
 * its lock, while reading accepts a path directly and takes no project lock here.
 */
#include "zarn_client/marks.hpp"

#include "base/white_space.hpp"
#include "zarn_client/revision_id.hpp"

namespace corvane {
namespace {

// Steps by the length each lead byte announces, so a cut never splits a well-formed character:
// "éa" with a count of 1 keeps two bytes. A stray continuation byte counts as one, and a truncated
// last character is clamped to the end of the text.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    pos = std::min(text.size(), pos + length);
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

std::map<std::string, SavepointMark> get_savepoint_marks(const std::string& project_path) {
  return load_project_settings(project_settings_path(project_path)).savepoint_marks;
}

ErrorOr<void> set_savepoint_mark(ZarnClient& client, std::string_view project_path, const std::string& hash,
                                 const std::optional<std::string>& kind, const std::string& note) {
  auto project = TRY(lookup_open_project(client, project_path));
  auto lock = TRY(lock_project(project.handle));
  if (!is_valid_savepoint_id(hash)) return fail(codes::unknown, "the savepoint id is invalid");
  if (kind && *kind != "final" && *kind != "delivered" && *kind != "favorite")
    return fail(codes::unknown, "the mark kind is invalid");
  std::string normalized = first_scalars(base::trim_white_space(note), 200);
  return modify_project_settings(project_settings_path(project.path), [&](ProjectSettingsFile& file) {
    // A missing kind with a non-blank note is still stored, as a note-only mark.
    if (!kind && normalized.empty())
      file.savepoint_marks.erase(hash);
    else
      file.savepoint_marks[hash] = SavepointMark{kind, normalized};
  });
}

}  // namespace corvane
