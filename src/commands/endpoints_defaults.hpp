#pragma once
// Keys and built-in defaults of the network commands' outside addresses.
// Each can be overridden at run time through platform::Endpoints.
#include <string_view>

namespace varnox::commands {

inline constexpr std::string_view kDnsServersKey = "dns_servers";
inline constexpr std::string_view kDnsProbeNameKey = "dns_probe_name";
// The resolver used when no raced resolver answers.
inline constexpr std::string_view kDnsFallbackServerKey = "dns_fallback_server";
inline constexpr std::string_view kAllowlistRemoteUrlKey = "allowlist_remote_url";
inline constexpr std::string_view kAcceleratorBaseUrlKey = "accelerator_base_url";
inline constexpr std::string_view kCaptiveCheckUrlKey = "captive_check_url";
inline constexpr std::string_view kCaptiveRedirectEndpointKey = "captive_redirect_endpoint";
inline constexpr std::string_view kReachabilityCheckUrlKey = "reachability_check_url";

// Registers the defaults below with platform::Endpoints. Idempotent; every
// accessor in this module also calls it, so the start-up call is only needed
// to make the values visible to the interface early.
void register_network_endpoints();

}  // namespace varnox::commands

#include <string>

namespace varnox::commands {

// The effective values (run-time override or built-in default).
std::string ACCELERATOR_BASE_URL();
std::string ALLOWLIST_REMOTE_URL();
std::string CAPTIVE_CHECK_URL();
std::string CAPTIVE_REDIRECT_ENDPOINT();
std::string REACHABILITY_CHECK_URL();
std::string DNS_FALLBACK_SERVER();

}  // namespace varnox::commands
