/*
 * Switches the desktop proxy through the sysproxy library in two layers. The lower functions do
 * the desktop work and pass on the library's error text. The upper two wrap them for the engine:
 * they look up the core's port where it is needed, send progress to the pages and write the log.
 */
#include "engine/common/sysproxy.hpp"

#include <sysproxy/sysproxy.hpp>

#include "engine/common/core_ports.hpp"
#include "platform/log.hpp"

namespace varnox::engine {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::common::sysproxy";

// A page that cannot be reached must not stop the desktop work.
void relay(const platform::AppHandle& app, int level, std::string message) {
  (void)app.emit(kBackendLogEvent, platform::Json::array({level, std::move(message)}));
}

}  // namespace

// Supplies all the settings anew instead of reading the current ones first, unlike clearing.
VoidResult platform_set_system_proxy(std::uint16_t port, std::string_view bypass) {
  sysproxy::Sysproxy proxy;
  proxy.enable = true;
  proxy.host = std::string(kProxyHost);
  proxy.port = port;
  proxy.bypass = std::string(bypass);
  if (auto result = proxy.set_system_proxy(); !result) return Err(result.error().message());
  return {};
}

Result<DesktopProxy> platform_get_system_proxy() {
  auto current = sysproxy::Sysproxy::get_system_proxy();
  if (!current) return Err(current.error().message());
  return DesktopProxy{current->enable, current->host, current->port};
}

VoidResult platform_clear_system_proxy() {
  auto current = sysproxy::Sysproxy::get_system_proxy();
  // A failed read ends the call before anything is written, as there would be no host, port and
  // bypass to write back.
  if (!current) return Errf("Sysproxy::get_system_proxy failed: {}", current.error().message());
  current->enable = false;
  if (auto result = current->set_system_proxy(); !result) {
    return Errf("Sysproxy::set_system_proxy failed: {}", result.error().message());
  }
  return {};
}

VoidResult set_system_proxy(const platform::AppHandle& app) {
  // This lookup has no error path: without a usable port in the configuration, the desktop is
  // pointed at 6789.
  const std::uint16_t port = engine::mixed_proxy_port(app);
  relay(app, 0, fmt::format("Start set system proxy: {}:{}", kProxyHost, port));
  if (auto result = platform_set_system_proxy(port, kBypassList); !result) return result;
  log::info(kTarget, "Proxy set to {}:{}", kProxyHost, port);
  return {};
}

VoidResult clear_system_proxy(const platform::AppHandle& app) {
  relay(app, 0, "Start unset system proxy");
  if (auto result = platform_clear_system_proxy(); !result) {
    std::string text = fmt::format("clear system proxy failed: {}", result.error());
    // Passed as a copy, because the same text is then moved into the returned error.
    relay(app, 1, text);
    return Err(std::move(text));
  }
  relay(app, 0, "System proxy unset successfully");
  log::info(kTarget, "Proxy unset");
  return {};
}

}  // namespace varnox::engine
