#pragma once
// Command `take_startup_notices`: what the user must hear once about the files
// read at start (settings moved aside and reset, the subscription database
// moved aside or unreadable). The main window's page takes them when it
// mounts; a second call answers an empty list.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/startup_notices.hpp"

namespace varnox::commands {

// [{kind, file, copy, reason}], kind "settings_reset", "database_reset" or
// "database_unreadable"; `copy` is empty for the last. Resets of other store
// files (caches the application fills again by itself) are left out: the log
// has them.
nlohmann::ordered_json startup_notices_json(const std::vector<platform::StartupNotice>& notices,
                                            const std::filesystem::path& settings_file);

nlohmann::ordered_json take_startup_notices(const std::filesystem::path& settings_file);

}  // namespace varnox::commands
