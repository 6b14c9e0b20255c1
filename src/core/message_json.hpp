#pragma once
// Messages that come from outside the process as one JSON object each: the
// runner's input lines and the page's bridge messages. Both readers refuse
// the same texts, so a message the runner refuses never reaches a command
// through the window either.

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace corvane {

// The text as a JSON object. Refused, with `what` naming the message: a text
// holding a raw NUL byte (the reader would stop there and take the part before
// it for the whole), containers nested deeper than json_nesting_limit (refused
// before the tree is built), and anything that is not one JSON object.
ErrorOr<nlohmann::json> parse_message_object(std::string_view text, std::string_view what);

}  // namespace corvane
