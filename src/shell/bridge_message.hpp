#pragma once
// A call the page posts through the window's script bridge: the text of
// {"cmd": name, "args": {...}}, read before anything is routed.

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane {

struct BridgeCall {
  std::string name;
  nlohmann::json args;  // the page's arguments; an empty object when it sent none
};

// Refused with "invalid bridge message" when the text is not one JSON object
// with a string "cmd", under the same limits as the runner's input lines.
ErrorOr<BridgeCall> parse_bridge_call(std::string_view text);

}  // namespace corvane
