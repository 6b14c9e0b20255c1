#pragma once
// Which of the shell's own calls ("plugin:<module>|<command>") the page of a
// window may make, decided by the window's label. The program's own commands
// are not governed here: every window may call every one of them.

#include <string_view>

namespace corvane {

// A glob over the whole text: "*" is any run of characters, every other
// character stands for itself.
bool glob_matches(std::string_view pattern, std::string_view text);

// Whether some capability whose window patterns match the label grants the
// call. The page was always served by the application's own scheme, so
// every call is local.
bool shell_call_allowed(std::string_view call, std::string_view window_label);

// Whether the opener may hand this address to the default handler:
// "mailto:", "tel:", "http://" and "https://" addresses only.
bool opener_url_allowed(std::string_view url);

}  // namespace corvane
