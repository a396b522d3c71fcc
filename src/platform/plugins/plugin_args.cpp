#include "platform/plugins/plugin_args.hpp"

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::platform {
namespace {

constexpr std::string_view kTarget = "varnox::platform::plugins";

}  // namespace

// Plain posted functions rather than coroutines: g++ 12 destroys a lambda
// passed by value into a coroutine twice in some forms, and these jobs need
// nothing that a coroutine would give. They share the runtime's blocking
// pool, whose threads exist only while there is work.
void run_in_background(std::function<void()> work) {
  Runtime::get().post_blocking([work = std::move(work)]() noexcept {
    try {
      work();
    } catch (const std::exception& e) {
      log::error(kTarget, "background job failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "background job failed with an unknown exception");
    }
  });
}

void respond_in_background(PluginCall& call, std::function<Result<nlohmann::json>()> work) {
  run_in_background([work = std::move(work), respond = call.respond] {
    Result<nlohmann::json> result = Err("internal error");
    try {
      result = work();
    } catch (const std::exception& e) {
      result = Err(e.what());
    }
    respond(std::move(result));
  });
}

}  // namespace varnox::platform
