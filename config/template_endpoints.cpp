// Built-in defaults of the template addresses. The maker's template endpoint
// is a build-time setting (-DVARNOX_TEMPLATE_BASE_URL=...); until the product
// has its own host it is a name under the reserved ".invalid" domain, so
// priming fails closed and the built-in templates stay in use. The rule-set
// mirror and the latency probe are public services of their kind.
#include "config/template_endpoints.hpp"

#include <mutex>
#include <string>

#include "platform/endpoints.hpp"

#ifndef VARNOX_TEMPLATE_BASE_URL
#define VARNOX_TEMPLATE_BASE_URL "https://update.varnox.invalid/conf-template"
#endif
#ifndef VARNOX_RULESET_BASE_URL
#define VARNOX_RULESET_BASE_URL "https://cdn.jsdelivr.net"
#endif
#ifndef VARNOX_OFFICIAL_WEBSITE_URL
#define VARNOX_OFFICIAL_WEBSITE_URL "https://sing-box.sagernet.org"
#endif
#ifndef VARNOX_URLTEST_URL
#define VARNOX_URLTEST_URL "http://cp.cloudflare.com/generate_204"
#endif

namespace varnox::config {

void register_template_endpoints() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& endpoints = platform::Endpoints::get();
    endpoints.register_default(std::string(kTemplateBaseUrlKey), VARNOX_TEMPLATE_BASE_URL);
    endpoints.register_default(std::string(kRuleSetBaseUrlKey), VARNOX_RULESET_BASE_URL);
    endpoints.register_default(std::string(kUrltestUrlKey), VARNOX_URLTEST_URL);
    endpoints.register_default(std::string(kOfficialWebsiteUrlKey), VARNOX_OFFICIAL_WEBSITE_URL);
  });
}

}  // namespace varnox::config
