#pragma once
// Outside addresses of the interface's configuration templates. The
// interface reads their effective values from the endpoint table handed to
// every page; the built-in templates are generated from them.
#include <string_view>

namespace varnox::config {

// The maker's template endpoint; a mode's template lies below it at
// "/raw/refs/heads/<branch>/conf/<template version>/zh-cn/<file>".
inline constexpr std::string_view kTemplateBaseUrlKey = "template_base_url";
// The mirror of public code repositories that serves the routing rule sets
// as "/gh/<owner>/<repository>@<branch>/<file>".
inline constexpr std::string_view kRuleSetBaseUrlKey = "ruleset_base_url";
// The page the latency-test group of the core probes (plain HTTP, 204).
inline constexpr std::string_view kUrltestUrlKey = "urltest_url";
// The website a subscription is shown with when its provider names none.
inline constexpr std::string_view kOfficialWebsiteUrlKey = "official_website_url";

// Registers the built-in defaults (once).
void register_template_endpoints();

}  // namespace varnox::config
