#pragma once
// The desktop proxy, set and cleared in the order of the launches they
// belong to. A set and a clear that ran side by side used to interleave their
// tool runs, so a stop's clear of an older launch could land after a newer
// launch's set and leave a running core with the desktop proxy off. Here the
// tool runs of sets and clears never overlap, a clear for an older launch
// than the one whose set is in effect is skipped, and a set for a launch that
// a newer one has superseded is skipped too.
#include <cstdint>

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

}  // namespace varnox::core
