/*
 * Carries calls from a page to the application, and answers and events back. A script message is
 * either a whole call, which is parsed and dispatched, or one of the piece commands, which collect
 * a long call or fetch a long answer through PieceStore. Answers are JSON text, settled once per
 * message through PendingReply; one longer than kPieceBytes stays in the store, and the page gets
 * an identifier and a count instead. WebKit objects are touched on the main thread, so answers
 * made elsewhere are posted there.
 */
#include "platform/gtk/bridge.hpp"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/json_depth.hpp"
#include "platform/raw_json.hpp"
#include "platform/runtime.hpp"

namespace varnox::platform {
namespace {

// Holds the page's pending Promise until the answer arrives. The WebKit
// objects are touched on the main thread only.
class PendingReply {
 public:
  // Takes its own references, because the answer may come long after the signal handler has
  // returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    // The pointers are copied out so that the release does not refer to this object, which is gone
    // by the time a posted task runs. The last owner may let go on any thread.
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }

  void answer(const std::string& json_text) {
    // The exchange tests and sets in one step, so the first answer wins and later ones are
    // ignored, also between answer and answer_piece.
    if (answered_.exchange(true)) return;
    // The reply travels as JSON text: objects keep their member order, which a
    // structured clone of a parsed value does not guarantee.
    JSCValue* value = jsc_value_new_string(context_, json_text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  // A piece of a reply is answered as the text itself, a piece that is not
  // there as null; the page knows which command it sent.
  void answer_piece(const std::optional<std::string>& piece) {
    if (answered_.exchange(true)) return;
    JSCValue* value = piece ? jsc_value_new_string(context_, piece->c_str()) : jsc_value_new_null(context_);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Owned by the signal connection and freed with it. The view and the dispatch function are
// borrowed and must outlive the connection.
struct AttachData {
  WebKitWebView* view;
  const BridgeDispatch* dispatch;
  // Shared, because a pending answer may still need the store after the connection and this struct
  // are gone.
  std::shared_ptr<PieceStore> pieces = std::make_shared<PieceStore>();
};

// A string member of a JS object; nothing when absent or not a string.
std::optional<std::string> string_member(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  GObjectPtr<JSCValue> member(jsc_value_object_get_property(object, name));
  // An absent property reads as undefined, not as a string, and so ends here as well.
  if (!member || !jsc_value_is_string(member.get())) return std::nullopt;
  GCharPtr text(jsc_value_to_string(member.get()));
  return text ? std::optional<std::string>(text.get()) : std::nullopt;
}

std::string view_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? origin_of(uri) : std::string();
}

// The bridge's own piece commands (see bridge.hpp); false for any other call.
// Their arguments are read from the JS value directly: a piece of a megabyte
// is not written out as JSON only to be parsed again.
bool handle_piece_command(const AttachData& data, JSCValue* value, const std::shared_ptr<PendingReply>& pending,
                          const std::function<void(Result<nlohmann::ordered_json>)>& respond) {
  const auto cmd = string_member(value, "cmd");
  if (!cmd || (*cmd != kTakeCommand && *cmd != kAppendCommand && *cmd != kSendCommand)) return false;
  GObjectPtr<JSCValue> args(jsc_value_object_get_property(value, "args"));
  const auto id = args ? string_member(args.get(), "id") : std::nullopt;
  if (!id) {
    respond(Errf("invalid args for command `{}`: expected {{id}}", *cmd));
    return true;
  }
  if (*cmd == kTakeCommand) {
    GObjectPtr<JSCValue> index(jsc_value_object_get_property(args.get(), "index"));
    // A missing or non-numeric index becomes -1 and is answered with null, like a piece that does
    // not exist.
    const double at = index && jsc_value_is_number(index.get()) ? jsc_value_to_double(index.get()) : -1;
    pending->answer_piece(at >= 0 ? data.pieces->take(*id, static_cast<std::size_t>(at), view_origin(data.view))
                                  : std::nullopt);
    return true;
  }
  if (*cmd == kAppendCommand) {
    const auto text = string_member(args.get(), "text");
    if (!text) {
      respond(Errf("invalid args for command `{}`: expected {{id, text}}", *cmd));
      return true;
    }
    auto added = data.pieces->append(*id, *text);
    respond(added ? Result<nlohmann::ordered_json>(nullptr) : tl::unexpected(added.error()));
    return true;
  }
  // The joined text goes through the same parser as a whole message, so the limits on size and
  // nesting hold for calls in pieces too.
  auto whole = data.pieces->finish(*id);
  if (!whole) {
    respond(tl::unexpected(whole.error()));
    return true;
  }
  auto message = parse_bridge_message(*whole);
  if (!message) {
    respond(tl::unexpected(message.error()));
    return true;
  }
  (*data.dispatch)(data.view, std::move(*message), respond);
  return true;
}

gboolean on_message_with_view(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer user_data) noexcept {
  const auto* data = static_cast<const AttachData*>(user_data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The origin is taken when the call arrives: if the page navigates before the answer is ready,
  // the kept reply still belongs to the origin that asked.
  auto respond = [pending, pieces = data->pieces, origin = view_origin(data->view)](Result<nlohmann::ordered_json> result) {
    std::string text = reply_json(result);
    // The long text moves into the store, and what the page receives is the short description of
    // its pieces.
    if (text.size() > kPieceBytes) text = pieces->keep_reply(std::move(text), origin);
    if (on_main_thread()) {
      pending->answer(text);
    } else {
      post_to_main([pending, text = std::move(text)] { pending->answer(text); });
    }
  };
  // The handler is noexcept, so an escaping exception would end the process; it becomes an error
  // answer instead, which is ignored if the call was already answered.
  try {
    if (handle_piece_command(*data, value, pending, respond)) return TRUE;
    GCharPtr json_text(jsc_value_to_json(value, 0));
    if (!json_text) {
      respond(Err("invalid message: not serialisable"));
      return TRUE;
    }
    auto message = parse_bridge_message(json_text.get());
    if (!message) {
      respond(tl::unexpected(message.error()));
      return TRUE;
    }
    (*data->dispatch)(data->view, std::move(*message), respond);
  } catch (const std::exception& e) {
    respond(Err(std::string("internal error: ") + e.what()));
  }
  // Tells WebKit that the message is taken and the reply may come later.
  return TRUE;
}

void free_attach_data(gpointer data, GClosure*) noexcept { delete static_cast<AttachData*>(data); }

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  // Size and nesting are checked on the raw text, before a tree is built from it.
  if (json_text.size() > kMaxMessageBytes) return Err("invalid message: arguments too large");
  if (!json_depth_within(json_text)) return Errf("invalid message: nested deeper than {} levels", kMaxJsonDepth);
  auto parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Err("invalid message: expected an object {cmd, args}");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return Err("invalid message: missing command name");
  BridgeMessage message;
  message.cmd = cmd->get<std::string>();
  auto args = parsed.find("args");
  // Handlers can rely on an object: absent or null arguments become {}, while an array such as [1]
  // is refused.
  if (args == parsed.end() || args->is_null()) {
    message.args = nlohmann::json::object();
  } else if (args->is_object()) {
    message.args = std::move(*args);
  } else {
    return Errf("invalid args for command `{}`: expected an object", message.cmd);
  }
  return message;
}

// Cuts text into views of at most max_bytes without splitting a character. With a limit of 2,
// "aéb" (1, 2 and 1 bytes) gives "a", "é" and "b", as a cut after 2 bytes would fall inside "é".
// The views point into the caller's text, which must outlive them, and max_bytes must be at least
// 1 for the loop to advance.
std::vector<std::string_view> split_utf8(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::size_t end = std::min(text.size(), max_bytes);
    const auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // End at the start of a character: back off, or, when one character is
    // longer than the limit, take it whole.
    if (end < text.size()) {
      std::size_t cut = end;
      while (cut > 0 && continuation(cut)) --cut;
      if (cut > 0) {
        end = cut;
      } else {
        while (end < text.size() && continuation(end)) ++end;
      }
    }
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return pieces;
}

std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const auto path = uri.find('/', scheme_end + 3);
  return std::string(uri.substr(0, path));
}

std::string PieceStore::keep_reply(std::string text, std::string origin) {
  // The identifier is not guessable, though only the page's own origin may take.
  static const std::uint64_t salt = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }();
  std::lock_guard lock(mutex_);
  const std::string id = fmt::format("{:016x}-{}", salt, next_id_++);
  // A full store gives up its oldest reply to make room; taking a piece of that one then yields
  // nothing.
  if (reply_order_.size() >= kMaxEntries) {
    replies_.erase(reply_order_.front());
    reply_order_.pop_front();
  }
  auto& reply = replies_[id];
  reply.text = std::move(text);
  reply.origin = std::move(origin);
  // Split only after the text has reached its final place, because the pieces are views into
  // reply.text. Replacing that text later would leave them dangling.
  reply.pieces = split_utf8(reply.text, kPieceBytes);
  reply_order_.push_back(id);
  // Ordinary replies start with "ok" or "err", so the "pieces" member lets the page tell this form
  // apart.
  return fmt::format(R"({{"pieces":{{"id":"{}","count":{}}}}})", id, reply.pieces.size());
}

std::optional<std::string> PieceStore::take(const std::string& id, std::size_t index, const std::string& origin) {
  std::lock_guard lock(mutex_);
  auto it = replies_.find(id);
  // An unknown identifier, a foreign origin and an index past the end all give the same empty
  // result.
  if (it == replies_.end() || it->second.origin != origin || index >= it->second.pieces.size()) return std::nullopt;
  // Copied, since erasing the reply below destroys the text this view points into.
  std::string piece(it->second.pieces[index]);
  // Taking the last piece frees the reply, so it has to be fetched last: with 3 pieces, index 2
  // ends it and 0 and 1 are gone too.
  if (index + 1 == it->second.pieces.size()) {
    replies_.erase(it);
    // The order list must name the same replies as the map, or the eviction in keep_reply would
    // pick an identifier already gone.
    std::erase(reply_order_, id);
  }
  return piece;
}

// Pieces carry no index and are joined in the order of arrival. A full store refuses a new call
// here, where keep_reply would drop the oldest entry.
VoidResult PieceStore::append(const std::string& id, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(id);
  if (it == calls_.end()) {
    if (calls_.size() >= kMaxEntries) return Err("invalid message: too many calls in pieces");
    it = calls_.emplace(id, std::string()).first;
  }
  // Going over the limit discards everything collected for the call, not just this piece.
  if (it->second.size() + text.size() > kMaxMessageBytes) {
    calls_.erase(it);
    return Err("invalid message: arguments too large");
  }
  it->second.append(text);
  return {};
}

Result<std::string> PieceStore::finish(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return Err("invalid message: no pieces were sent");
  // The text is handed over and the entry removed, so a second finish for the same identifier
  // fails.
  std::string text = std::move(it->second);
  calls_.erase(it);
  return text;
}

bool split_plugin_command(std::string_view cmd, std::string& plugin, std::string& command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.substr(0, kPrefix.size()) != kPrefix) return false;
  const auto rest = cmd.substr(kPrefix.size());
  // The first bar separates: "plugin:a|b|c" gives "a" and "b|c". Without a bar the result is false
  // and the outputs stay untouched.
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  plugin = std::string(rest.substr(0, bar));
  command = std::string(rest.substr(bar + 1));
  return true;
}

std::string reply_json(const Result<nlohmann::ordered_json>& result) {
  // Written without copying the value into a reply tree; raw members (a
  // subscription body) go out verbatim. Invalid UTF-8 from a body must not
  // make the answer itself fail.
  if (result) return "{\"ok\":" + dump_with_raw(*result) + "}";
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["err"] = result.error();
  // Invalid UTF-8 in the error text is replaced, as a strict dump would throw.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void attach_bridge(WebKitWebView* view, WebKitUserContentManager* manager, const BridgeDispatch* dispatch) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
  // The part after "::" has to equal the registered handler name, or the signal does not reach
  // this handler.
  g_signal_connect_data(manager, "script-message-with-reply-received::varnox", G_CALLBACK(on_message_with_view),
                        new AttachData{view, dispatch}, free_attach_data, GConnectFlags(0));
}

void deliver_event(WebKitWebView* view, std::string_view event, const nlohmann::json& payload) {
  deliver_event_text(view, event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void deliver_event_text(WebKitWebView* view, std::string_view event, const std::string& payload_text) {
  // The name and payload travel as arguments, never inside the script text.
  static constexpr const char* kBody =
      "if (window.__VARNOX__ && typeof window.__VARNOX__.dispatchEvent === 'function') "
      "window.__VARNOX__.dispatchEvent(name, JSON.parse(payload));";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  const std::string name(event);
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  // Nothing waits for the result: no callback is given, and a page without the bridge script skips
  // the event.
  webkit_web_view_call_async_javascript_function(view, kBody, -1, g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace varnox::platform
