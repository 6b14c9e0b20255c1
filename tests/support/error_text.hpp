#pragma once
// The suites hold a failure against the text the page receives for it, as
// they did while a failure was that text: comparing the text form is what
// shows that nothing on the wire moved.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane {

inline bool operator==(const Error& error, std::string_view text) { return error.text() == text; }

// The code part of the text form, as the page reads it: empty without one,
// and also a code that came from outside and the list lacks (a service's own).
inline std::string error_code(const Error& error) {
  std::string text = error.text();
  auto separator = text.find("::");
  return separator == std::string::npos ? std::string() : text.substr(0, separator);
}

}  // namespace corvane
