#pragma once
// Reading the core's configuration file. Everything that looks into it (the
// mixed port, the TUN gateway, the page's effective-config view) reads it
// here, so a missing, unreadable or broken file is handled one way.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace varnox::engine {

// The core configuration's file name in the configuration directory.
inline constexpr std::string_view kCoreConfigFileName = "config.json";

// The whole file as bytes, unchanged; the system's error text
// ("No such file or directory (os error 2)") when it cannot be opened or read,
// a directory in its place included.
Result<std::string> read_core_config_text(const std::filesystem::path& path);

// The file parsed as JSON; nothing when it cannot be read or is not JSON.
// Never throws.
std::optional<nlohmann::json> read_core_config(const std::filesystem::path& path);

}  // namespace varnox::engine
