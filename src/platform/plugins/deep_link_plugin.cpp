/*
 * Looks for a link on the command line once, during setup, and keeps the result for later page
 * calls. Setup stores the result before it publishes the plugin and raises the event, so whoever
 * reacts to either already finds the link. Later queries do not consume it.
 */
#include "platform/plugins/deep_link_plugin.hpp"

#include <glib.h>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/plugins/process_plugin.hpp"

namespace varnox::platform {
namespace {
constexpr std::string_view kTarget = "varnox_platform::deep_link";

std::string lower(std::string text) {
  // The ASCII-only conversion does not depend on the locale and leaves other bytes unchanged.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<gchar>(c))); });
  return text;
}

// The URL's scheme (lower case) when the text parses as an absolute URL.
std::optional<std::string> url_scheme(const std::string& text) {
  if (!g_uri_is_valid(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED), nullptr)) return std::nullopt;
  gchar* scheme = g_uri_parse_scheme(text.c_str());
  if (!scheme) return std::nullopt;
  std::string result = lower(scheme);
  g_free(scheme);
  return result;
}
}  // namespace

std::optional<std::vector<std::string>> find_start_up_links(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& schemes) {
  // The first element is the program path, so a link with a further option beside it is not
  // accepted.
  if (argv.size() != 2) return std::nullopt;
  const auto scheme = url_scheme(argv[1]);
  if (!scheme) return std::nullopt;
  for (const auto& wanted : schemes) {
    if (lower(wanted) == *scheme) return std::vector<std::string>{argv[1]};
  }
  return std::nullopt;
}

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> schemes, std::vector<std::string> argv)
    : schemes_(std::move(schemes)), argv_(std::move(argv)) {}

VoidResult DeepLinkPlugin::setup(AppHandle& app) {
  if (argv_.empty()) argv_ = own_command_line();
  current_ = find_start_up_links(argv_, schemes_);
  // The plugin must already be owned by a shared_ptr here, or shared_from_this() throws.
  app.manage<DeepLinkPlugin>(shared_from_this());
  if (current_) {
    // The link usually carries an access token: only its length is logged.
    log::info(kTarget, "start-up deep link found ({} bytes)", current_->front().size());
    (void)app.emit(kDeepLinkNewUrlEvent, *current_);
  }
  return {};
}

bool DeepLinkPlugin::invoke(AppHandle&, PluginCall& call) {
  if (call.command != "get_current") return false;
  // The page receives an array holding one string, or null when there was no link.
  call.respond(current_ ? nlohmann::json(*current_) : nlohmann::json(nullptr));
  return true;
}

}  // namespace varnox::platform
