#pragma once
// The main process draws nothing with GL: GDK's GL is off and pages draw in
// their web process (see the web views' settings). WebKit still brings up an
// EGL display here, which loads the system's GL driver (Mesa's with libLLVM:
// 150-250 ms on the main thread before the web process can start, and
// 55 MiB). EGL's vendor list is read once per process, at the first EGL call;
// `offer_no_egl_vendors` makes that first call with no vendor on offer, so no
// driver is ever loaded here, and leaves the environment as it was, so the
// web processes (started later) keep their own display. A user's own choice
// of vendors stands, and so does an EGL without vendor lists.

namespace corvane {

// Call before any other thread exists: it changes the environment for a
// moment.
void offer_no_egl_vendors();

}  // namespace corvane
