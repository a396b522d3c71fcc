#pragma once
// Calls a plugin the way the page bridge does and waits for its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "platform/plugin.hpp"

namespace varnox::test {

struct Answer {
  bool handled = false;
  std::optional<Result<nlohmann::json>> result;  // empty when no answer came in time
};

inline Answer call_plugin(platform::Plugin& plugin, platform::AppHandle& app, const std::string& command,
                          nlohmann::json args = nlohmann::json::object(), const std::string& label = "main",
                          std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<std::atomic<int>>(0);
  platform::PluginCall call{command, std::move(args), label, [promise, answered](Result<nlohmann::json> r) {
                              if ((*answered)++ == 0) promise->set_value(std::move(r));
                            }};
  Answer answer;
  answer.handled = plugin.invoke(app, call);
  if (answer.handled && future.wait_for(wait) == std::future_status::ready) answer.result = future.get();
  return answer;
}

// The answer's value; fails the test when it is an error or missing.
inline nlohmann::json ok(const Answer& a) {
  EXPECT_TRUE(a.handled);
  if (!a.result) {
    ADD_FAILURE() << "no answer";
    return nullptr;
  }
  if (!*a.result) {
    ADD_FAILURE() << "error: " << a.result->error();
    return nullptr;
  }
  return **a.result;
}

// The answer's error text; fails the test when it succeeded.
inline std::string error(const Answer& a) {
  EXPECT_TRUE(a.handled);
  if (!a.result) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  if (*a.result) {
    ADD_FAILURE() << "unexpected success: " << (*a.result)->dump();
    return {};
  }
  return a.result->error();
}

}  // namespace varnox::test
