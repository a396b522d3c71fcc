// Built-in defaults of the network commands' outside addresses.
//
// The maker's own endpoints (accelerator, allowlist file, captive redirect
// endpoint) are build-time settings: pass -DVARNOX_ACCELERATOR_BASE_URL=...,
// -DVARNOX_ALLOWLIST_REMOTE_URL=... or -DVARNOX_CAPTIVE_REDIRECT_ENDPOINT=...
// to CMake. Until the product has its own hosts they point at placeholder
// names under the reserved ".invalid" domain, which never resolve, so the
// features that need them fail closed. Public check pages default to real
// public pages of their kind.
#include "commands/endpoints_defaults.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "commands/dns.hpp"
#include "platform/endpoints.hpp"

#ifndef VARNOX_ACCELERATOR_BASE_URL
#define VARNOX_ACCELERATOR_BASE_URL "https://accelerator.varnox.invalid"
#endif
#ifndef VARNOX_ALLOWLIST_REMOTE_URL
#define VARNOX_ALLOWLIST_REMOTE_URL "https://allowlist.varnox.invalid/verified_subscriptions_sha256.txt"
#endif
#ifndef VARNOX_CAPTIVE_REDIRECT_ENDPOINT
#define VARNOX_CAPTIVE_REDIRECT_ENDPOINT "http://captive.varnox.invalid/"
#endif

namespace varnox::commands {

void register_network_endpoints() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& endpoints = platform::Endpoints::get();
    endpoints.register_default(std::string(kAcceleratorBaseUrlKey), VARNOX_ACCELERATOR_BASE_URL);
    endpoints.register_default(std::string(kAllowlistRemoteUrlKey), VARNOX_ALLOWLIST_REMOTE_URL);
    endpoints.register_default(std::string(kCaptiveRedirectEndpointKey), VARNOX_CAPTIVE_REDIRECT_ENDPOINT);
    // Public pages: a captive-portal check answering 200 without a portal,
    // and a reachability page answering 204.
    endpoints.register_default(std::string(kCaptiveCheckUrlKey), "http://www.msftconnecttest.com/connecttest.txt");
    endpoints.register_default(std::string(kReachabilityCheckUrlKey), "https://www.google.com/generate_204");
    endpoints.register_default(std::string(kDnsProbeNameKey), std::string(DNS_PROBE_NAME));
    endpoints.register_default(std::string(kDnsFallbackServerKey), std::string(kFallbackDnsServer));
    endpoints.register_default_list(std::string(kDnsServersKey),
                                    std::vector<std::string>(DNSSERVERDICT.begin(), DNSSERVERDICT.end()));
  });
}

}  // namespace varnox::commands

namespace varnox::commands {
namespace {
std::string effective(std::string_view key) {
  register_network_endpoints();
  return platform::Endpoints::get().endpoint(key);
}
}  // namespace

std::string ACCELERATOR_BASE_URL() { return effective(kAcceleratorBaseUrlKey); }
std::string ALLOWLIST_REMOTE_URL() { return effective(kAllowlistRemoteUrlKey); }
std::string CAPTIVE_CHECK_URL() { return effective(kCaptiveCheckUrlKey); }
std::string CAPTIVE_REDIRECT_ENDPOINT() { return effective(kCaptiveRedirectEndpointKey); }
std::string REACHABILITY_CHECK_URL() { return effective(kReachabilityCheckUrlKey); }
std::string DNS_FALLBACK_SERVER() { return effective(kDnsFallbackServerKey); }

}  // namespace varnox::commands
