/*
 * Looks up the desktop shell among the application's state objects.
 */
#include "core/desktop_shell.hpp"

#include "core/app.hpp"

namespace corvane {

std::shared_ptr<DesktopShell> desktop_shell(const App& app) { return app.state<DesktopShell>(); }

}  // namespace corvane
