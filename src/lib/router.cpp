#include "lib/router.hpp"

#include <array>

#include "core/engine_commands.hpp"
#include "lib/args.hpp"
#include "platform/runtime.hpp"

namespace varnox::lib {
namespace {

using json = nlohmann::json;
using platform::AppHandle;

const std::array kCommands{
    Command{"get_engine_state", RunsOn::Main,
            [](CommandCall& call) -> Result<Answer> { return core::get_engine_state(call.app); }, {}},
    Command{"clear_engine_error", RunsOn::Main,
            [](CommandCall& call) -> Result<Answer> {
              core::clear_engine_error(call.app);
              return nullptr;
            },
            {}},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

bool route(AppHandle& app, platform::CommandRequest& request) {
  const Command* command = find_command(request.name);
  if (!command) return false;
  if (command->runs_on == RunsOn::Main) {
    CommandCall call{app, request.args, request.window_label};
    Result<Answer> result = [&]() -> Result<Answer> {
      try {
        return command->main_body(call);
      } catch (const std::exception& e) {
        return Err(e.what());
      }
    }();
    request.respond(std::move(result));
    return true;
  }
  platform::Runtime::get().spawn(
      [](const Command* command, AppHandle& app, json args, std::string label,
         std::function<void(Result<Answer>)> respond) -> asio::awaitable<void> {
        Result<Answer> result = Err("background task failed");
        try {
          result = co_await command->runtime_body(app, std::move(args), std::move(label));
        } catch (const std::exception& e) {
          result = Err(e.what());
        }
        respond(std::move(result));
      }(command, app, std::move(request.args), request.window_label, request.respond));
  return true;
}

}  // namespace varnox::lib
