#pragma once
// Every core child process of this run that has not ended yet, whether or
// not the process record still holds it. The record keeps only the newest
// core; a core that a stop signalled but that has not exited, or one whose
// start was undone, lives on outside it. A start ends all of them, by
// process, before it spawns its own, so that no core of ours is ever left
// running unrecorded (the port clean-up cannot see a core that does not
// listen yet) and the new core does not race an old one for the ports.
// TUN cores run as root under the helper and are stopped through it; they
// are not kept here.
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "platform/child_process.hpp"

namespace varnox::core {

// Keeps a handle of the core that launch `launch` spawned.
void add_live_core(std::uint64_t launch, std::unique_ptr<platform::ChildHandle> handle);

// The core of `launch` with this process id has ended (its monitor saw the
// exit).
void forget_live_core(std::uint64_t launch, std::uint32_t pid);

// Ends every kept core of a launch older than `launch`: SIGTERM, then
// SIGKILL for one that is still there after a grace, and waits (bounded)
// until each has been reaped. `action` names the start in the log lines.
asio::awaitable<void> end_live_cores_before(std::uint64_t launch, std::uint64_t action);

}  // namespace varnox::core
