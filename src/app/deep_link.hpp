#pragma once
// Deep links of the form quorlet-networktools://config?data=<text>&apply=1:
// how a link is read, and the two ways it reaches the running program (the
// new-URL event and the hand-over from a second instance).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_data.hpp"
#include "app/url.hpp"
#include "platform/app_handle.hpp"

namespace varnox::app {

inline constexpr std::string_view kDeepLinkScheme = "quorlet-networktools";
inline constexpr std::string_view kDeepLinkHost = "config";
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kDeepLinkPendingEvent = "deep_link_pending";

// The payload of a link of the accepted form, none for any other URL.
std::optional<core::DeepLinkPayload> extract_deep_link_data(const ParsedUrl& url);

// The data of a link usually is a subscription address holding an access
// token; log lines carry its length instead ("data-len=<bytes>").
std::string data_summary(const core::DeepLinkPayload& payload);

// A URL for log lines: scheme, host and path, with the query and fragment
// reduced to their lengths and the user information left out.
std::string redacted_url(const ParsedUrl& url);

// The listener of "deep-link://new-url": payload a JSON array of URL texts.
void handle_new_url(platform::AppHandle& app, const platform::Json& payload);

// Installs handle_new_url on "deep-link://new-url" for the life of the process.
void register_deep_link(platform::AppHandle& app);

// Called in the running instance when the program is started again, with the
// second instance's command line (program path first) and working directory.
void on_second_instance(platform::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace varnox::app
