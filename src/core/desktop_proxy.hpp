#pragma once
// The desktop proxy, set and cleared in the order of the launches they
// belong to. A set and a clear that ran side by side used to interleave their
// tool runs, so a stop's clear of an older launch could land after a newer
// launch's set and leave a running core with the desktop proxy off. Here the
// tool runs of sets and clears never overlap, a clear for an older launch
// than the one whose set is in effect is skipped, and a set for a launch that
// a newer one has superseded is skipped too.
#include <cstdint>
#include <functional>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::core {

// engine::set_system_proxy on behalf of launch `launch` (see start_ticket.hpp);
// succeeds without touching the desktop when a newer launch exists or a
// clear for this launch came first.
VoidResult set_desktop_proxy_for(const platform::AppHandle& app, std::uint64_t launch);

// engine::clear_system_proxy on behalf of launch `launch`; succeeds without
// touching the desktop when the proxy in effect was set by a newer launch.
VoidResult clear_desktop_proxy_for(const platform::AppHandle& app, std::uint64_t launch);

// The same without the pages' events (engine::platform_clear_system_proxy),
// for the run loop's exit. True when it cleared, false when it was skipped.
Result<bool> clear_desktop_proxy_quietly_for(std::uint64_t launch);

// Runs `repair` in this order, on behalf of no launch: only while no
// launch's set is in effect, and with every set and clear waiting until it
// has finished, so that a start's set can never land between the repair's
// look at the desktop and its clear. `repair` may read and clear the desktop
// proxy with the engine::platform_* functions. False when it did not run.
bool repair_desktop_proxy_in_order(const std::function<void()>& repair);

}  // namespace varnox::core
