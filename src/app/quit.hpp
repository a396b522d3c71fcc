#pragma once
// The quit sequence: the full engine stop, then the end of the event loop
// with exit code 0. Not a command of the page; the tray's "quit" and the
// destruction of the main window run it.
#include <asio/awaitable.hpp>

#include "platform/app_handle.hpp"

namespace varnox::app {

asio::awaitable<void> quit(platform::AppHandle& app);

// Runs `quit` to completion on the calling thread (the main thread: the
// event loop stands still meanwhile), without help from the shared runtime,
// so busy runtime workers cannot hold it up. Runs once per process: a second
// request (the main window destroyed while quitting, a second termination
// signal) does nothing. Asks for the exit even when the sequence throws.
void run_quit_blocking(platform::AppHandle& app);

// Whether the quit sequence has begun (work that would outlast it checks).
bool quit_started() noexcept;

}  // namespace varnox::app
