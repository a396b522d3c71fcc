/*
 * Turns deep links into a pending payload for the interface. A second instance's command line is
 * not handled directly: its link is raised as the new-URL event, so both routes meet in
 * handle_new_url. That function logs redacted forms, brings the window forward, stores the payload
 * in the shared application state and then signals that one is waiting.
 */
#include "app/deep_link.hpp"

#include <exception>

#include <fmt/ranges.h>

#include "app/main_window.hpp"
#include "utils/utf8_lossy.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"

namespace varnox::app {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::setup";
}  // namespace

std::optional<core::DeepLinkPayload> extract_deep_link_data(const ParsedUrl& url) {
  if (url.scheme != kDeepLinkScheme || url.host != kDeepLinkHost || !url.query) return std::nullopt;
  std::optional<std::string> data;
  std::optional<std::string> apply;
  // A repeated key keeps its last value, so "data=a&data=b" yields "b". Only the exact text "1"
  // turns apply on; "apply=true" leaves it off.
  for (auto& [key, value] : parse_form_urlencoded(*url.query)) {
    if (key == "data") data = std::move(value);
    else if (key == "apply") apply = std::move(value);
  }
  if (!data) return std::nullopt;
  return core::DeepLinkPayload{std::move(*data), apply == "1"};
}

std::string data_summary(const core::DeepLinkPayload& payload) {
  return fmt::format("data-len={}", payload.data.size());
}

// A query of "data=abc&apply=1" is shown as "?<16 bytes>".
std::string redacted_url(const ParsedUrl& url) {
  std::string text = url.scheme + ":";
  if (url.host) {
    text += "//" + *url.host;
    if (url.port) text += fmt::format(":{}", *url.port);
  }
  text += url.path;
  if (url.query) text += fmt::format("?<{} bytes>", url.query->size());
  if (url.fragment) text += fmt::format("#<{} bytes>", url.fragment->size());
  return text;
}

void handle_new_url(platform::AppHandle& app, const platform::Json& payload) {
  if (!payload.is_array()) return;
  std::vector<ParsedUrl> urls;
  // One element that is not a string or does not parse drops the whole event, before anything is
  // logged or shown.
  for (const auto& element : payload) {
    if (!element.is_string()) return;
    auto url = parse_url(element.get_ref<const std::string&>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  std::vector<std::string> shown;
  for (const auto& url : urls) shown.push_back(platform::debug_quoted(redacted_url(url)));
  log::info(kTarget, "Received deep link: [{}]", fmt::join(shown, ", "));

  // Comes before the link is examined, so an empty list or a link of another form still raises the
  // window.
  show_dashboard(app);

  if (urls.empty()) return;
  // Further URLs in the list are logged above but not acted on.
  auto link = extract_deep_link_data(urls.front());
  if (!link) return;
  log::info(kTarget, "Received config data: {} apply={}", data_summary(*link), link->apply);

  auto app_data = app.try_state<core::AppData>();
  if (!app_data) return;  // setup has not made the state yet: nowhere to keep it
  // Stored before the signal, which carries no data, so whoever reacts to it finds the payload in
  // place. A failed signal leaves it stored.
  app_data->store_pending_deep_link(std::move(*link));

  VoidResult emitted;
  try {
    emitted = app.emit(kDeepLinkPendingEvent, nullptr);
  } catch (const std::exception& e) {
    emitted = Err(e.what());
  }
  if (!emitted) log::error(kTarget, "Failed to emit deep_link_pending signal: {}", emitted.error());
}

void register_deep_link(platform::AppHandle& app) {
  // The listener keeps a reference to the handle, which must therefore outlive it.
  app.listen(std::string(kNewUrlEvent), [&app](const platform::Json& payload) {
    // Runs on whichever thread raised the event (the bus thread for a second
    // instance); nothing may escape into it.
    try {
      handle_new_url(app, payload);
    } catch (const std::exception& e) {
      log::error(kTarget, "deep link listener failed: {}", e.what());
    }
  });
}

void on_second_instance(platform::AppHandle& app, const std::vector<std::string>& argv, const std::string& /*cwd*/) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find("://") == std::string::npos) continue;
    // Command-line bytes need not be UTF-8; the event carries JSON text.
    try {
      (void)app.emit(kNewUrlEvent, platform::Json::array({utils::utf8_lossy(argv[i])}));
    } catch (const std::exception&) {
      // A failure to raise the event is ignored; the window still comes forward.
    }
    // Only the first argument containing "://" is raised; options such as "--silent" before it are
    // skipped.
    break;
  }
  show_window(app);
}

}  // namespace varnox::app
