#pragma once
// The plain yes-or-no reply of a plugin export ("authorize", "deauthorize",
// "configure"): `ok`, and the plugin's own error text when it refused.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::plugin {

struct OkResult {
  bool ok = false;
  std::optional<std::string> error;
};

// Reads the record from an object by member name (other members ignored, a
// member given twice refused) or from an array [ok, error]; blanks may
// follow, nothing else. Errors are the reader's message, naming
// "struct OkResult" when the value has the wrong type.
ErrorOr<OkResult> read_ok_result(std::string_view text);

// Success when the reply says ok; else the plugin's error text (possibly
// empty) or "operation failed". A reply that does not read fails with
// "invalid plugin response JSON: {reader's message}".
ErrorOr<void> decode_ok_result(std::span<const std::uint8_t> reply);
ErrorOr<void> decode_ok_result(std::string_view reply);

}  // namespace corvane::plugin
