#pragma once
// The start-up report: one GET to the maker's endpoint that identifies the
// program by its User-Agent; the answer is only logged.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace varnox::app {

inline constexpr std::string_view kStartupReportUrlKey = "startup_report_url";

// "Varnox/<version> (<framework>; linux/x86_64; <locale or en-US>)".
std::string startup_user_agent(const std::optional<std::string>& locale);

// The effective report address (run-time override or built-in default).
std::string STARTUP_REPORT_URL();

// Sends the request and logs its outcome; never fails.
asio::awaitable<void> report_captive(std::string user_agent);

}  // namespace varnox::app
