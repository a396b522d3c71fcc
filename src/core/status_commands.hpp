#pragma once
// Commands `is_running` and `read_effective_config`.
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::core {

// Stores `secret` as the current control-API secret (every call replaces it),
// then answers whether the engine state is "running". Never fails.
bool is_running(platform::AppHandle& app, std::string secret);

// The text of "config.json" in the configuration directory, unchanged.
// Errors: "unknown path" without a configuration directory, the system's text
// with its error number when the file cannot be read, the decoder's text when
// it is not UTF-8.
Result<std::string> read_config_file(const std::filesystem::path& config_dir);

// Command `read_effective_config`: read_config_file on a blocking worker;
// "background task failed" when that read is lost.
asio::awaitable<Result<std::string>> read_effective_config(platform::AppHandle& app);

}  // namespace varnox::core
