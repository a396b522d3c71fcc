// The report address is a build-time setting (-DVARNOX_STARTUP_REPORT_URL=...
// in CMAKE_CXX_FLAGS) with a run-time override under "startup_report_url".
// It shares its host with the captive redirect endpoint; until the product
// has its own host it is a name under the reserved ".invalid" domain, which
// never resolves.
#include "app/startup_report.hpp"

#include <mutex>

#include "app/url.hpp"
#include "commands/http_client.hpp"
#include "config/app_config.hpp"
#include "platform/endpoints.hpp"
#include "platform/log.hpp"

#ifndef VARNOX_STARTUP_REPORT_URL
#define VARNOX_STARTUP_REPORT_URL "https://captive.varnox.invalid/"
#endif

namespace varnox::app {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::setup";
// Our own webview framework, as the User-Agent names it.
constexpr std::string_view kFrameworkName = "varnox-webview";

std::string host_of(const std::string& address) {
  auto url = parse_url(address);
  return url && url->host ? *url->host : address;
}

}  // namespace

std::string startup_user_agent(const std::optional<std::string>& locale) {
  return fmt::format("{}/{} ({}; linux/x86_64; {})", config::kIdentity.product_name, config::kIdentity.version,
                     kFrameworkName, locale.value_or("en-US"));
}

std::string STARTUP_REPORT_URL() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::Endpoints::get().register_default(std::string(kStartupReportUrlKey), VARNOX_STARTUP_REPORT_URL);
  });
  return platform::Endpoints::get().endpoint(kStartupReportUrlKey);
}

asio::awaitable<void> report_captive(std::string user_agent) {
  log::info(kTarget, "User-Agent: {}", user_agent);
  const std::string address = STARTUP_REPORT_URL();
  const std::string host = host_of(address);
  // No time-out of our own: the request may wait as long as the connection does.
  commands::HttpOptions options;
  options.timeout = std::chrono::milliseconds(0);
  auto client = commands::HttpClient::build(options);
  if (!client) {
    log::error(kTarget, "{} request error: {}", host, client.error());
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("User-Agent", user_agent);
  auto response = co_await client->get(address, std::move(headers), commands::BodyPolicy::Never);
  if (!response) {
    log::error(kTarget, "{} request error: {}", host, response.error().text);
    co_return;
  }
  log::info(kTarget, "{} status: {}", host, commands::status_with_reason(response->status));
}

}  // namespace varnox::app
