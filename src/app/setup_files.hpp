#pragma once
// File housekeeping of the start-up sequence: cache files left by older
// versions, and the databases shipped in the resource folder.
#include <array>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::app {

// Written by older versions; "gloabl" is how they spelled it.
inline constexpr std::array<std::string_view, 12> kLegacyCacheFiles = {
    "mixed-cache-rule-v1.db",   "mixed-cache-rule-v1.db-wal",   "mixed-cache-rule-v1.db-shm",
    "tun-cache-rule-v1.db",     "tun-cache-rule-v1.db-wal",     "tun-cache-rule-v1.db-shm",
    "tun-cache-global-v1.db",   "tun-cache-global-v1.db-wal",   "tun-cache-global-v1.db-shm",
    "mixed-cache-gloabl-v1.db", "mixed-cache-gloabl-v1.db-wal", "mixed-cache-gloabl-v1.db-shm",
};

// Removes the legacy cache files from the configuration directory, logging
// each removal and each failure other than a missing file.
void cleanup_legacy_cache_files(platform::AppHandle& app);

// Copies every "*.db" file of <resource dir>/resources into the configuration
// directory unless a file of that name is already there.
VoidResult copy_database_files(platform::AppHandle& app);

}  // namespace varnox::app
