#pragma once
// The suites hold a failure against the text the page receives for it, as
// they did while a failure was that text: comparing the text form is what
// shows that nothing on the wire moved.

#include <string_view>

#include "core/error.hpp"

namespace corvane {

inline bool operator==(const Error& error, std::string_view text) { return error.text() == text; }

// The code's name, or empty without one.
inline std::string_view error_code(const Error& error) { return error.code() ? error.code()->name() : std::string_view{}; }

}  // namespace corvane
