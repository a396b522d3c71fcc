#pragma once
// The core a run left behind. Each system- or manual-proxy core is noted on
// disk ("core-process.json" in the local data directory: pid, start time,
// executable, owner, and the pid of the run) while it runs. A run that was killed before it could
// stop its core (or a version without the parent-death signal) leaves the
// note, and the core may still serve on our ports; the desktop-proxy repair
// at start-up would then see "something listens" and leave a proxy on that
// this run will not own. At start-up that core is stopped first, but only
// when it is certainly it: the same pid, start time, executable and user,
// and it listens on the mixed port or 9191. A process that merely took over
// its pid is never touched.
#include <cstdint>
#include <optional>

#include "platform/app_handle.hpp"
#include "platform/process_identity.hpp"

namespace varnox::core {

// Notes the core just spawned (its identity read from /proc now).
void remember_core(const platform::AppHandle& app, std::uint32_t pid);

// The core with this pid has ended: its note goes, unless a newer core's
// note has replaced it.
void forget_core(const platform::AppHandle& app, std::uint32_t pid);

// The note an earlier run left (a note this run wrote is not one).
std::optional<platform::ProcessIdentity> read_core_of_earlier_run(const platform::AppHandle& app);

// Stops that core (SIGTERM, then SIGKILL after a grace) when it is still
// the same process and listens on our ports, and removes its note once it is
// gone. Blocks; true when it stopped it.
bool stop_core_of_earlier_run(const platform::AppHandle& app, const platform::ProcessIdentity& core);

}  // namespace varnox::core
