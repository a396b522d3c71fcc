#include "core/status_commands.hpp"

#include <exception>

#include "core/app_data.hpp"
#include "engine/common/core_config.hpp"
#include "engine/common/state_machine.hpp"
#include "utils/utf8_lossy.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
bool is_running(platform::AppHandle& app, std::string secret) {
  if (auto app_data = app.try_state<core::AppData>()) app_data->set_clash_secret(std::move(secret));
  return engine::snapshot(app).is<engine::Running>();
}

Result<std::string> read_config_file(const std::filesystem::path& config_dir) {
  if (config_dir.empty()) return Err("unknown path");
  auto text = engine::read_core_config_text(config_dir / engine::kCoreConfigFileName);
  if (!text) return text;
  if (!utils::valid_utf8(*text)) return Err("stream did not contain valid UTF-8");
  return text;
}

asio::awaitable<Result<std::string>> read_effective_config(platform::AppHandle& app) {
  // Kept out of `co_return co_await` inside a try block, which g++ 12
  // miscompiles (a frame local destroyed twice).
  auto read = [config_dir = app.paths().config_dir] { return read_config_file(config_dir); };
  Result<std::string> result = Err("background task failed");
  try {
    result = co_await platform::Runtime::get().run_blocking(std::move(read));
  } catch (const std::exception&) {
    // The blocking task was lost; the error text above stands.
  }
  co_return result;
}

}  // namespace varnox::core
