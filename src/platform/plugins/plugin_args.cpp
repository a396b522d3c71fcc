#include "platform/plugins/plugin_args.hpp"

#include "platform/runtime.hpp"

namespace varnox::platform {

void respond_in_background(PluginCall& call, std::function<Result<nlohmann::json>()> work) {
  auto respond = call.respond;
  Runtime& runtime = Runtime::get();
  runtime.spawn([](Runtime& rt, std::function<Result<nlohmann::json>()> fn,
                   std::function<void(Result<nlohmann::json>)> reply) -> asio::awaitable<void> {
    Result<nlohmann::json> result = co_await rt.run_blocking([fn = std::move(fn)]() -> Result<nlohmann::json> {
      try {
        return fn();
      } catch (const std::exception& e) {
        return Err(e.what());
      }
    });
    reply(std::move(result));
  }(runtime, std::move(work), std::move(respond)));
}

}  // namespace varnox::platform
