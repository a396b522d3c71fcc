#pragma once
// The page bridge: pages call `window.webkit.messageHandlers.varnox
// .postMessage({cmd, args})` and get a Promise answered with {"ok": value}
// or {"err": text}. Events reach pages through
// window.__VARNOX__.dispatchEvent(name, payload).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Replies and calls too large for one message travel in pieces: WebKit
// copies a message on the page's main thread, and a reply of 50 MB held the
// page up for as long as that took. A reply longer than kPieceBytes is
// answered with {"pieces":{"id":…,"count":…}} and its JSON text is handed
// out by "bridge:take" {id, index}, one piece (a string) per call; a call is
// sent as its JSON text by "bridge:append" {id, text}, piece after piece, and
// run by "bridge:send" {id} as if it had come in one message.
inline constexpr std::size_t kPieceBytes = 512 * 1024;
inline constexpr const char* kTakeCommand = "bridge:take";
inline constexpr const char* kAppendCommand = "bridge:append";
inline constexpr const char* kSendCommand = "bridge:send";

// `text` cut into pieces of at most `max_bytes` that never split a UTF-8
// sequence, so that each piece is valid text of its own.
std::vector<std::string_view> split_utf8(std::string_view text, std::size_t max_bytes);

// The scheme and authority of a page address ("varnox://localhost").
std::string origin_of(std::string_view uri);

// The pieces of one webview's replies and calls in transit; any thread.
class PieceStore {
 public:
  // At most this many replies wait to be taken (the oldest is dropped) and
  // this many calls are being assembled (more are refused).
  static constexpr std::size_t kMaxEntries = 8;

  // Keeps a long reply for the page of `origin`; answers the announcement.
  std::string keep_reply(std::string text, std::string origin);
  // One piece of a kept reply, for the page of the origin it was kept for;
  // the reply is forgotten once its last piece is taken.
  std::optional<std::string> take(const std::string& id, std::size_t index, const std::string& origin);
  // Adds to a call being assembled; the whole may not exceed kMaxMessageBytes.
  VoidResult append(const std::string& id, std::string_view text);
  // The assembled call's text, forgotten here.
  Result<std::string> finish(const std::string& id);

 private:
  struct Reply {
    std::string text;
    std::string origin;
    std::vector<std::string_view> pieces;
  };
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::deque<std::string> reply_order_;
  std::map<std::string, std::string> calls_;
  std::uint64_t next_id_ = 1;
};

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
