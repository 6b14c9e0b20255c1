#pragma once
// A save-point identifier on its way into an engine argument. Values from
// the page reach the engine only through this type, so a text that could be
// read as an option or a range never becomes a revision argument.

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace corvane {

class RevisionId {
 public:
  // 1 to 128 ASCII letters and digits, else
  // "unknown::the savepoint id is invalid".
  static ErrorOr<RevisionId> parse(std::string_view text);

  const std::string& text() const { return text_; }

 private:
  explicit RevisionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

bool is_valid_savepoint_id(std::string_view text);

}  // namespace corvane
