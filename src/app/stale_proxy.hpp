#pragma once
// A desktop proxy that a run of ours left on (the run was killed, crashed or
// lost its session before it could clear it) points every program on the
// desktop at a port where nothing answers once that run's core is gone: the
// desktop has no network until someone clears it by hand. Setup clears it,
// but only when it is certainly ours and certainly dead:
//   - switched on, host 127.0.0.1 and the mixed port of the current
//     config.json (where the engine would point it);
//   - nothing listens on that port: a listener may be an orphan core still
//     serving the desktop, which the next start's port clean-up replaces;
//   - the engine has recorded no core, so a start that came in meanwhile
//     keeps the proxy it set.
// A proxy pointing anywhere else is the user's own and is never touched.
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/common/sysproxy.hpp"
#include "platform/app_handle.hpp"
#include "platform/process_identity.hpp"

namespace varnox::app {

bool is_stale_engine_proxy(const engine::DesktopProxy& proxy, std::uint16_t mixed_port, bool port_listening);

// Reads the desktop proxy and clears it when it is a stale one of ours,
// writing one Info line that says why. Blocks while the desktop tools run.
void repair_stale_desktop_proxy(platform::AppHandle& app);

// The core an earlier run left serving on our ports (see
// core/earlier_core.hpp) is stopped first, so that the repair sees the
// truth: with it gone, a proxy that pointed at it is stale.
void stop_earlier_core_then_repair(platform::AppHandle& app, const std::optional<platform::ProcessIdentity>& earlier);

// Runs stop_earlier_core_then_repair on a runtime worker, so the window is
// not held back by the desktop tools; not awaited. The earlier run's note is
// read here, before this run can start a core.
void spawn_stale_desktop_proxy_repair(platform::AppHandle& app);

// For the quit: waits (up to `limit`) for a repair that is running to finish,
// and keeps any from starting after it. Called once, as the process ends.
void finish_stale_desktop_proxy_repair(std::chrono::milliseconds limit);

}  // namespace varnox::app
