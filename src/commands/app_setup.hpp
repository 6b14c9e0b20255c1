#pragma once
// The setup step: everything commands and background work rely on, made once
// before the first command is handled.

#include "core/app.hpp"
#include "core/error.hpp"

namespace corvane {

// Fails only for what must stop the start-up; everything else is logged.
ErrorOr<void> run_app_setup(App& app);

// The tray's warning of backup failures the user has not looked at yet;
// part of the setup step.
void install_tray_hooks();

}  // namespace corvane
