// `open_browser` lives apart from the other probes: it is the only one that
// stops the engine.
#include "commands/network.hpp"
#include "commands/url.hpp"
#include "core/engine_control.hpp"
#include "platform/child_process.hpp"

namespace varnox::commands {

bool is_web_url(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

asio::awaitable<VoidResult> open_browser(platform::AppHandle& app, std::string url) {
  co_await core::stop(app);
  // Only web addresses go to the desktop opener: anything else (file:,
  // custom schemes, option-like text) could open local files or programs.
  if (!is_web_url(url)) co_return Errf("Failed to open browser: not an http or https address: {}", mask_url(url));
  platform::CommandSpec spec{.program = "xdg-open", .args = {url}};
  if (auto opened = platform::spawn_detached(spec); !opened) co_return Errf("Failed to open browser: {}", opened.error());
  co_return VoidResult{};
}

}  // namespace varnox::commands
