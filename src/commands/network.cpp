/*
 * Small probes that turn an HTTP status or a shell command's output into a plain answer for the
 * interface. The two captive portal probes share a direct client that does not follow redirects,
 * because the 3xx reply itself is the sign of a portal. The reachability probe instead goes
 * through the core's local port. The HTTP probes report failures as ordinary values (-1, the
 * default endpoint, false), while get_lan_ip passes an error on.
 */
#include "commands/network.hpp"

#include "commands/endpoints_defaults.hpp"
#include "commands/url.hpp"
#include "engine/common/core_ports.hpp"
#include "platform/child_process.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "utils/trim.hpp"
#include "utils/utf8_lossy.hpp"

namespace varnox::commands {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::network";
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr const char* kLanIpPipeline =
    "ip -4 addr show | awk '/inet /{print $2}' | cut -d/ -f1 | grep -v '^127\\.' | head -n 1";
}  // namespace

Result<HttpClient> build_no_redirect_client() {
  return HttpClient::build(HttpOptions{.timeout = kProbeTimeout, .follow_redirects = false});
}

asio::awaitable<std::int8_t> check_captive_portal_status(platform::AppHandle&) {
  auto client = build_no_redirect_client();
  if (!client) co_return -1;
  auto reply = co_await client->get(CAPTIVE_CHECK_URL(), {}, BodyPolicy::Never);
  if (!reply) co_return -1;
  // Only 200 counts as no portal; another 2xx such as 204 is logged and gives -1.
  if (reply->status == 200) co_return 0;
  if (reply->status >= 300 && reply->status <= 399) co_return 1;
  log::error(kTarget, "Unexpected status code: {}", status_with_reason(reply->status));
  co_return -1;
}

asio::awaitable<std::string> get_captive_redirect_url(platform::AppHandle&) {
  const std::string endpoint = CAPTIVE_REDIRECT_ENDPOINT();
  auto client = build_no_redirect_client();
  if (!client) co_return endpoint;
  auto reply = co_await client->get(endpoint, {}, BodyPolicy::Never);
  if (!reply) co_return endpoint;
  if (reply->status >= 300 && reply->status <= 399) {
    const std::string* location = reply->header("Location");
    if (!location) co_return endpoint;
    // Accepts tabs and printable ASCII only. One control or non-ASCII byte in the header makes the
    // answer fall back to the endpoint.
    const bool visible = std::all_of(location->begin(), location->end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    co_return visible ? *location : endpoint;
  }
  log::error(kTarget, "Unexpected status code: {}", status_with_reason(reply->status));
  co_return endpoint;
}

asio::awaitable<bool> ping_google(platform::AppHandle& app) {
  const std::uint16_t port = engine::mixed_proxy_port(app);
  // Redirects are followed here, unlike in the portal probes, so the status tested below is that
  // of the final response.
  auto client = HttpClient::build(
      HttpOptions{.timeout = kProbeTimeout, .proxy = "http://127.0.0.1:" + std::to_string(port)});
  if (!client) co_return false;
  auto reply = co_await client->get(REACHABILITY_CHECK_URL(), {}, BodyPolicy::Never);
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

asio::awaitable<Result<std::string>> get_lan_ip(platform::AppHandle&) {
  // Waiting for the child blocks, so it is done on the blocking pool and not on a runtime worker.
  auto output = co_await platform::Runtime::get().run_blocking([] {
    return platform::run_to_completion(platform::CommandSpec{.program = "bash", .args = {"-c", kLanIpPipeline}});
  });
  if (!output) co_return Err(output.error());
  co_return std::string(utils::trim(utils::utf8_lossy(output->stdout_text)));
}

}  // namespace varnox::commands
