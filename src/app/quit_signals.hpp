#pragma once
// SIGTERM (logout, a service manager, `kill`), SIGINT (Ctrl+C) and SIGHUP
// (the controlling terminal went away) end the application the way the
// tray's "quit" does: engine stop, desktop proxy cleared, DNS restored, exit
// status 0. Without this the process would die on the spot and leave the
// desktop pointing at a proxy that is about to vanish.
#include "platform/app_handle.hpp"

namespace varnox::app {

// Hooks the three signals to the main loop through GLib's Unix signal
// sources: the signal handler itself only wakes the loop, and the quit
// sequence runs on the main thread. Further signals while the sequence runs
// are absorbed (it runs once). `app` must outlive the event loop.
void install_quit_signals(platform::AppHandle& app);

}  // namespace varnox::app
