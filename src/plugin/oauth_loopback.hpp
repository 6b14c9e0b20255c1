#pragma once
// The OAuth loopback redirect: a plugin opens a listener on 127.0.0.1,
// opens the authorization URL in the browser and waits for the browser to
// come back to "/callback". The flags here let the rest of the application
// see and stop a sign-in in progress.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::plugin {

inline constexpr int max_loopback_wait_seconds = 300;

// What opening the browser costs the plugin's budget: the process it starts
// costs the host far more than a call does, and a sign-in needs one, so a
// use opens at most ten. Only a listener the plugin has not yet opened a
// browser for lets it open one.
inline constexpr std::uint64_t browser_open_fuel = 10'000'000;

// True while a plugin waits for the browser.
bool oauth_authorizing();

// Stops the most recently started wait; a wait that has not begun yet ends
// at its first check.
void cancel_oauth_wait();

// Set when a wait ended because it was cancelled.
bool authorization_cancelled();
void clear_authorization_cancelled();

// The query of a browser's request line ("GET /callback?… HTTP/1.1"; empty
// when it has none), or the status to refuse the request with. Any local
// process can connect to the listener, so the line is read as a stranger's.
std::expected<std::string, std::string_view> read_callback_request(std::string_view line);

// The page the browser shows when the redirect arrived.
std::string_view oauth_completion_page();

}  // namespace corvane::plugin
