#include "base/errno_text.hpp"

#include <system_error>

namespace corvane::base {

// The standard library's text is strerror's, copied at once; the C library
// keeps the text of an unknown number per thread, so one thread describing
// it cannot overwrite another's.
std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

}  // namespace corvane::base
