#include "platform/gtk/bridge.hpp"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/raw_json.hpp"
#include "platform/runtime.hpp"

namespace varnox::platform {
namespace {

// Holds the page's pending Promise until the answer arrives. The WebKit
// objects are touched on the main thread only.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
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
    if (answered_.exchange(true)) return;
    // The reply travels as JSON text: objects keep their member order, which a
    // structured clone of a parsed value does not guarantee.
    JSCValue* value = jsc_value_new_string(context_, json_text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

struct AttachData {
  WebKitWebView* view;
  const BridgeDispatch* dispatch;
};

gboolean on_message_with_view(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer user_data) noexcept {
  const auto* data = static_cast<const AttachData*>(user_data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto respond = [pending](Result<nlohmann::ordered_json> result) {
    std::string text = reply_json(result);
    if (on_main_thread()) {
      pending->answer(text);
    } else {
      post_to_main([pending, text = std::move(text)] { pending->answer(text); });
    }
  };
  try {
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
  return TRUE;
}

void free_attach_data(gpointer data, GClosure*) noexcept { delete static_cast<AttachData*>(data); }

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  if (json_text.size() > kMaxMessageBytes) return Err("invalid message: arguments too large");
  auto parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Err("invalid message: expected an object {cmd, args}");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return Err("invalid message: missing command name");
  BridgeMessage message;
  message.cmd = cmd->get<std::string>();
  auto args = parsed.find("args");
  if (args == parsed.end() || args->is_null()) {
    message.args = nlohmann::json::object();
  } else if (args->is_object()) {
    message.args = std::move(*args);
  } else {
    return Errf("invalid args for command `{}`: expected an object", message.cmd);
  }
  return message;
}

bool split_plugin_command(std::string_view cmd, std::string& plugin, std::string& command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.substr(0, kPrefix.size()) != kPrefix) return false;
  const auto rest = cmd.substr(kPrefix.size());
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
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void attach_bridge(WebKitWebView* view, WebKitUserContentManager* manager, const BridgeDispatch* dispatch) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandlerName, nullptr);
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
  webkit_web_view_call_async_javascript_function(view, kBody, -1, g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace varnox::platform
