#pragma once

#include <cerrno>
#include <string>

namespace corvane::base {

// The system's description of an error number ("No such file or directory"),
// the text every message about a failed system call carries. The default
// reads errno where the call is written, so take it before anything that
// may change it.
std::string errno_text(int code = errno);

}  // namespace corvane::base
