#pragma once
// The real application with the interface's test page (test.html) open in a
// granted window, whose window.varnoxTest exposes every service module of
// ui/src/platform.
#include <string>

#include "app_process.hpp"

namespace varnox::testing {

inline constexpr const char* kTestWindow = "sing-box-log";

// Opens test.html in a new window `label` and waits until its modules loaded.
void open_test_page(AppProcess& app, const std::string& label = kTestWindow);

// Awaits a page expression: {"ok": value} or {"err": the rejection text}.
nlohmann::json page_call(AppProcess& app, const std::string& expression, const std::string& window = kTestWindow);

// A JSON value as a script literal.
std::string js(const nlohmann::json& value);

}  // namespace varnox::testing
