#pragma once
// Fatal errors. A panic is logged as "panic: {}" under the target `corvane`
// before the usual report reaches standard error, on whichever thread it
// happens.

#include <string_view>

namespace corvane {

// Installs the hook for uncaught exceptions (std::terminate), keeping the
// previous handler to run after the record is logged.
void install_panic_hook();

// Logs the message like an uncaught panic, reports it on standard error and
// ends the process with status 101.
[[noreturn]] void panic(std::string_view message);

}  // namespace corvane
