/*
 * Turns a configuration into a complete set of outputs and then hands it over in one call, so no
 * partly filled set is installed. A log file that fails to open is reported and left out.
 */
#include "platform/log_setup.hpp"

#include <memory>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "platform/log_file_sink.hpp"
#include "platform/log_format.hpp"
#include "platform/log_outputs.hpp"

namespace varnox::log {

bool log_target_filter(std::string_view target) noexcept {
  return target.starts_with(kBackendTargetPrefix) || target.starts_with(kDeepLinkTargetPrefix);
}

void configure(const LogConfig& config) {
  auto outputs = std::make_shared<Outputs>();
  outputs->filter = config.filter;
  // A null clock keeps the default from Outputs. This is settled before the file sink opens,
  // because the sink receives the same clock.
  if (config.clock) outputs->clock = config.clock;
  if (config.to_stdout) outputs->sinks.push_back(make_stdout_sink());
  if (!config.directory.empty()) {
    auto file = RotatingFileSink::open(config.directory, config.file_name, config.size_limit, outputs->clock);
    if (file)
      outputs->sinks.push_back(*file);
    else
      report_log_failure(file.error() + "; the log file is disabled");
  }
  install_outputs(std::move(outputs));
}

void reset() noexcept { install_outputs(nullptr); }

}  // namespace varnox::log
