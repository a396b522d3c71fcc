#pragma once
// How a start goes: silent or not, the one-time re-registration of the
// autostart entry, and the deep link found on the start-up command line,
// which is dropped when the start follows an update (post-update marker).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/plugins/autostart.hpp"

namespace varnox::app {

inline constexpr const char* kUpdateMarkerKey = "update_suppress_argv_deeplink_at";
inline constexpr const char* kAutostartMigratedKey = "autostart_silent_args_migrated";
inline constexpr std::uint64_t kUpdateMarkerTtlMs = 300000;
inline constexpr const char* kSilentArg = "--silent";

// The process's own command line, program path first (/proc/self/cmdline).
std::vector<std::string> process_args();

// Milliseconds since the Unix epoch; 0 when the clock is before 1970.
std::uint64_t now_ms();

// The marker's "at" when it is a non-negative integer that fits 64 bits.
std::optional<std::uint64_t> marker_time(const nlohmann::json& marker);
// now - at, 0 when "at" lies in the future.
std::uint64_t marker_age(std::uint64_t at, std::uint64_t now);

// Whether the start is silent: "--silent" given and no fresh marker in
// "settings.json" of the data directory.
bool decide_silent(platform::AppHandle& app, const std::vector<std::string>& args, std::uint64_t now);

// Re-registers an enabled autostart entry once, so that it carries the
// current launch arguments.
void migrate_autostart(platform::AppHandle& app, const platform::Autostart& autostart);

// The start-up command line's deep link: stored as pending, or dropped when
// the post-update marker is younger than its time to live (the marker is
// consumed either way).
void handle_cold_start_deep_link(platform::AppHandle& app, const std::optional<std::vector<std::string>>& links,
                                 std::uint64_t now);

}  // namespace varnox::app
