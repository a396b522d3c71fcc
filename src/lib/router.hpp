#pragma once
// The command router: the one door from the interface into the backend. It
// matches the command name exactly, reads the arguments by key, and runs the
// body on the main thread or as a task on the shared runtime.
#include <functional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/application.hpp"
#include "platform/result.hpp"

namespace varnox::lib {

enum class RunsOn { Main, Runtime };

struct CommandCall {
  platform::AppHandle& app;
  const nlohmann::json& args;
  std::string_view window_label;
};

using Answer = nlohmann::ordered_json;
using MainBody = std::function<Result<Answer>(CommandCall&)>;
// Runtime bodies receive their own copies of the arguments.
using RuntimeBody = std::function<asio::awaitable<Result<Answer>>(platform::AppHandle&, nlohmann::json args,
                                                                         std::string window_label)>;

struct Command {
  std::string_view name;
  RunsOn runs_on;
  MainBody main_body;        // RunsOn::Main
  RuntimeBody runtime_body;  // RunsOn::Runtime
};

// Every routed command, in the order of the command surface.
std::span<const Command> command_table();

// The command of that exact name, or null.
const Command* find_command(std::string_view name);

// The framework's command handler: false when the name is not a command.
bool route(platform::AppHandle& app, platform::CommandRequest& request);

}  // namespace varnox::lib
