#pragma once
// Where the log facade sends records; swapped as a whole by configure().
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>

namespace varnox::log {

struct Outputs {
  std::vector<spdlog::sink_ptr> sinks;
  // Null: every target passes.
  std::function<bool(std::string_view)> filter;
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};

// Standard output with the application log's line layout.
spdlog::sink_ptr make_stdout_sink();

// Null restores the unconfigured outputs (standard output, every target).
void install_outputs(std::shared_ptr<const Outputs> outputs) noexcept;

}  // namespace varnox::log
