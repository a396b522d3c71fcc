#pragma once
// The helper's sub-commands through pkexec. Every run except "start-tun"
// blocks the calling thread until pkexec exits (a runtime worker for the
// commands, the main thread in the quit sequence).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/helper.hpp"
#include "platform/child_process.hpp"
#include "platform/result.hpp"

namespace varnox::engine {

// The executable's directory joined with `name`; the system error when the
// executable's path is unknown.
Result<std::string> get_sidecar_path(std::string_view name);

// The pkexec command of "start-tun" for the start to spawn; the DNS tail is
// added only with a pair and a gateway found afresh in the configuration.
platform::CommandSpec create_privileged_command(std::string_view core_path,
                                                std::string_view config_path, const std::optional<DnsPair>& pair);

// "stop-tun", waited for. Fails only when pkexec cannot be started; a
// non-zero exit is logged and counts as success.
VoidResult stop_tun_and_restore_dns(const std::optional<DnsPair>& pair);

// "dns-restore", waited for; a non-zero exit fails with the helper's stderr.
VoidResult restore_system_dns(std::string_view iface, std::string_view servers);

// "reload", waited for: makes the running core re-read its configuration.
// Errors "pkexec reload failed: ..." and "helper reload non-zero: ...".
VoidResult restart_via_helper();

// After a TUN core ended: restores the captured DNS unless the stop already
// took the pair. `stopping` tells a requested stop from an unexpected exit.
void on_process_terminated(bool stopping);

}  // namespace varnox::engine
