#pragma once
// The tray's recent save points, refreshed off the caller's thread. A refresh
// runs the engine once per open folder; a command that changed the open
// folders or the history answers first, and the page's own first reads do not
// queue behind the tray's. Requests that arrive while a refresh runs fold into
// one more pass, so restoring several folders at start does not read every
// folder's history once per folder.

#include "core/app.hpp"

namespace corvane {

// Starts a refresh through the installed hook (none installed: nothing), or
// asks the running one for another pass. One application per process.
void request_tray_refresh(App& app);

// Returns once no refresh is running or asked for.
void wait_for_tray_refreshes();

}  // namespace corvane
