/*
 * Checks a save-point id before it becomes a RevisionId: the constructor is private, so a text
 * that fails the check ends as an error from parse.
 */
#include "zarn_client/revision_id.hpp"

namespace corvane {

bool is_valid_savepoint_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

ErrorOr<RevisionId> RevisionId::parse(std::string_view text) {
  if (!is_valid_savepoint_id(text)) return fail(codes::unknown, "the savepoint id is invalid");
  return RevisionId(std::string(text));
}

}  // namespace corvane
