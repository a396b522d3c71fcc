#include "platform/log.hpp"

#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/log_format.hpp"
#include "platform/log_outputs.hpp"

namespace varnox::log {
namespace {

std::mutex outputs_mutex;  // guards configured() only
// Held while one record goes to every output, so that all outputs show the
// records in the same order.
std::mutex write_mutex;

// Both output sets are leaked on purpose: runtime workers are never joined
// and log while std::exit runs (a core that ends late in the quit), so a
// destructor here would free the sinks under them, or race their copy of
// the pointer into a second free.
std::shared_ptr<const Outputs>& configured() {
  static auto* const outputs = new std::shared_ptr<const Outputs>();
  return *outputs;
}

const std::shared_ptr<const Outputs>& unconfigured() {
  static const auto* const outputs = [] {
    auto made = std::make_shared<Outputs>();
    made->sinks.push_back(make_stdout_sink());
    return new std::shared_ptr<const Outputs>(std::move(made));
  }();
  return *outputs;
}

std::shared_ptr<const Outputs> current_outputs() {
  {
    std::lock_guard lock(outputs_mutex);
    if (configured()) return configured();
  }
  return unconfigured();
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

spdlog::sink_ptr make_stdout_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>());
  return sink;
}

void install_outputs(std::shared_ptr<const Outputs> outputs) noexcept {
  std::lock_guard lock(outputs_mutex);
  configured() = std::move(outputs);
}

// The process-wide maximum level is info: debug and trace never pass.
bool enabled(Level level, std::string_view target) noexcept {
  if (level < Level::Info) return false;
  try {
    const auto outputs = current_outputs();
    return !outputs->filter || outputs->filter(target);
  } catch (...) {
    return false;
  }
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (level < Level::Info) return;
  try {
    const auto outputs = current_outputs();
    if (outputs->filter && !outputs->filter(target)) return;
    const std::string escaped = escape_controls(message);
    std::lock_guard lock(write_mutex);
    const spdlog::details::log_msg record(outputs->clock(), spdlog::source_loc{}, target, to_spdlog(level), escaped);
    for (const auto& sink : outputs->sinks) sink->log(record);
  } catch (...) {
    // A log record is never worth failing the caller for.
  }
}

}  // namespace varnox::log
