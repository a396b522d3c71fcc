#pragma once
// Helpers shared by the plugins: key-named arguments with precise errors, and
// running blocking work off the caller's thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/plugin.hpp"
#include "platform/result.hpp"

namespace varnox::platform {

// The argument `key` of the call, converted to T. Missing or of the wrong
// type: "invalid args `key` for command `plugin:name|command`: reason".
template <class T>
Result<T> required_arg(std::string_view plugin, const PluginCall& call, const std::string& key) {
  const auto where = [&](std::string_view why) {
    return Errf("invalid args `{}` for command `plugin:{}|{}`: {}", key, plugin, call.command, why);
  };
  if (!call.args.is_object() || !call.args.contains(key) || call.args.at(key).is_null())
    return where(fmt::format("command {} missing required key {}", call.command, key));
  try {
    return call.args.at(key).get<T>();
  } catch (const std::exception& e) {
    return where(e.what());
  }
}

// As required_arg, but absent or null reads as nullopt.
template <class T>
Result<std::optional<T>> optional_arg(std::string_view plugin, const PluginCall& call, const std::string& key) {
  if (!call.args.is_object() || !call.args.contains(key) || call.args.at(key).is_null())
    return std::optional<T>{};
  auto value = required_arg<T>(plugin, call, key);
  if (!value) return tl::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// Runs `work` on the plugins' worker pool and answers the call with its
// result; the caller's thread returns at once.
void respond_in_background(PluginCall& call, std::function<Result<nlohmann::json>()> work);

// Runs `work` on the plugins' worker pool.
void run_in_background(std::function<void()> work);

}  // namespace varnox::platform
