#pragma once
// The page bridge: pages call `window.webkit.messageHandlers.varnox
// .postMessage({cmd, args})` and get a Promise answered with {"ok": value}
// or {"err": text}. Events reach pages through
// window.__VARNOX__.dispatchEvent(name, payload).
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace varnox::platform {

inline constexpr const char* kBridgeHandlerName = "varnox";
// Larger argument objects are refused before they are parsed further.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// A parsed page call, or the text of why the message was refused.
struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;
};
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);

// Splits "plugin:<name>|<command>"; false when `cmd` is not a plugin call.
bool split_plugin_command(std::string_view cmd, std::string& plugin, std::string& command);

// The reply object for a result: {"ok": value} or {"err": text}.
std::string reply_json(const Result<nlohmann::ordered_json>& result);

// Called for every page call with the calling webview and a responder that
// may be used once from any thread.
using BridgeDispatch =
    std::function<void(WebKitWebView* view, BridgeMessage message, std::function<void(Result<nlohmann::ordered_json>)>)>;

// Registers the message handler on the webview's content manager.
void attach_bridge(WebKitWebView* view, WebKitUserContentManager* manager, const BridgeDispatch* dispatch);

// Delivers an event to the page; main thread only.
void deliver_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload);
// The same with the payload as JSON text, delivered exactly as given.
void deliver_event_text(WebKitWebView* view, std::string_view event, const std::string& payload_json);

}  // namespace varnox::platform
