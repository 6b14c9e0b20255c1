#include "base/errno_text.hpp"

#include <system_error>

namespace corvane::base {

// The standard library's text is strerror's, but read through strerror_r, so
// a thread describing an unknown number cannot overwrite another's text.
std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

}  // namespace corvane::base
