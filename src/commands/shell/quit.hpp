#pragma once
// The quit sequence: the full engine stop, then the end of the event loop
// with exit code 0. Not a command of the page; the tray's "quit" and the
// destruction of the main window run it.
#include <asio/awaitable.hpp>

#include "platform/app_handle.hpp"

namespace varnox::commands {

asio::awaitable<void> quit(platform::AppHandle& app);

// Runs `quit` to completion from the main thread through the runtime's
// blocking entry point; the event loop stands still meanwhile. Runs once per
// process: a second request (the main window destroyed while quitting) does
// nothing.
void run_quit_blocking(platform::AppHandle& app);

}  // namespace varnox::commands
