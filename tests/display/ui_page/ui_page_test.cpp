// The built pages (or the placeholder pages) loaded from the GResource in a
// real WebKit view. The native side here is a minimal stand-in for the
// application's bridge: a "varnox" message handler with reply answering
// {"ok": ...} / {"err": ...}, a document-start user script carrying the
// run-time config, and events delivered with call_async_javascript_function
// and fixed script bodies. It pins the protocol from the page's side.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "varnox/ui_resources.hpp"

namespace {

using nlohmann::json;

// Matches the suffix in order, falling back to a generic binary type. The type matters because
// WebKit runs a module script only when it is served with a JavaScript MIME type.
const char* mime_for(const std::string& path) {
  auto ends = [&](const char* s) { return g_str_has_suffix(path.c_str(), s); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) noexcept {
  // The request path begins with a slash, and the + 1 skips it so that the prefix and the path
  // join cleanly: "/test.html" gives the prefix followed by "test.html".
  std::string path = std::string(varnox::ui::kUiResourcePrefix) + (webkit_uri_scheme_request_get_path(request) + 1);
  GError* error = nullptr;
  GInputStream* stream = g_resources_open_stream(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!stream) {
    // A missing resource ends the request with the lookup error, so the load fails at once instead
    // of hanging. WebKit keeps its own copy of the error, hence the free.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gsize size = 0;
  g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, nullptr, nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_for(path));
  // The request holds its own reference to the stream, so ours is dropped here.
  g_object_unref(stream);
}

class UiPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves the three pointers null, and TearDown still runs, which is why it tests each
    // one before releasing it.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    (void)varnox_ui_get_resource();
    // The default web context lives as long as the process and a scheme may be registered on it
    // only once, while SetUp runs for each test.
    static bool registered = false;
    if (!registered) {
      webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "varnox-page-test", serve, nullptr,
                                             nullptr);
      registered = true;
    }
    ucm_ = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // fixture itself is the user data, which gives on_message access to replies_ and sent_.
    g_signal_connect(ucm_, "script-message-with-reply-received::varnox", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "varnox", nullptr);
    // Added before a page is loaded and injected at document start, so the config exists when the
    // page's own scripts first look. Object.assign keeps whatever is already on window.__VARNOX__.
    WebKitUserScript* config = webkit_user_script_new(
        "window.__VARNOX__ = Object.assign(window.__VARNOX__ || {}, {config: {\"windowLabel\":\"sing-box-log\"}});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm_, config);
    webkit_user_script_unref(config);
    // A new widget has a floating reference; sinking it gives the fixture a reference of its own,
    // so view_ stays valid after the window is destroyed and is released separately in TearDown.
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm_, nullptr)));
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    if (view_) g_object_unref(view_);
    if (ucm_) g_object_unref(ucm_);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self) noexcept {
    auto* test = static_cast<UiPage*>(self);
    char* text = jsc_value_to_json(message, 0);
    json call = json::parse(text, nullptr, false);
    g_free(text);
    // Recorded before the answer is chosen, so sent_ also holds calls that are answered with an
    // error.
    test->sent_.push_back(call);
    std::string cmd = call.value("cmd", "");
    // The answer is settled in three steps, the later ones winning: an error by default, the
    // arguments sent back for echo, then an entry in replies_, which could override even echo.
    json answer = {{"err", "command " + cmd + " not found"}};
    if (cmd == "echo") answer = {{"ok", call["args"]}};
    if (auto it = test->replies_.find(cmd); it != test->replies_.end()) answer = it->second;
    JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer.dump().c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
  }

  // Runs the main loop until `done` or 30 s have passed: a guard against a
  // hang, generous because a first page load on a loaded two-core machine
  // can take well over ten seconds.
  void spin(const bool& done) {
    bool expired = false;
    guint timer = g_timeout_add(
        30000, [](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &expired);
    while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
    // An expired timer has already removed itself, and removing an unknown source id makes GLib
    // complain.
    if (!expired) g_source_remove(timer);
    ASSERT_FALSE(expired) << "timed out";
  }

  void load(const std::string& page) {
    bool finished = false;
    gulong id = g_signal_connect(view_, "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) noexcept {
                                   // This event also follows a failed load, so it says only that
                                   // loading is over. Tests look at the page content to learn
                                   // whether it worked.
                                   if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                                 }),
                                 &finished);
    webkit_web_view_load_uri(view_, ("varnox-page-test://localhost/" + page).c_str());
    spin(finished);
    // The handler points at a flag on this stack frame, so it must not outlive the call.
    g_signal_handler_disconnect(view_, id);
  }

  // Runs an async function body with named string arguments; its value as JSON.
  json run(const std::string& body, const std::map<std::string, std::string>& args = {}) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // Each map entry becomes a named parameter of the function body. Passing values this way
    // avoids quoting them into the script text.
    for (const auto& [name, value] : args) g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    struct Result {
      bool done = false;
      json value;
    } result;
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) noexcept {
          auto* out = static_cast<Result*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            // A script error or rejected promise becomes an ordinary {"js_error": ...} value. It
            // fails a test only where the result is compared, so callers that ignore the result do
            // not notice it.
            out->value = {{"js_error", error->message}};
            g_error_free(error);
          } else {
            char* text = jsc_value_to_json(value, 0);
            // A result with no JSON form, such as undefined, gives no text and is answered as
            // null.
            out->value = text ? json::parse(text, nullptr, false) : json();
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        &result);
    spin(result.done);
    return result.value;
  }

  // Waits until the text of element `id` equals `expected` (at most tries x 50 ms); answers the last text.
  json text_when(const std::string& id, const std::string& expected, int tries = 100) {
    // With the default of 100 tries the page is polled for about 5 s, well inside the 30 s limit
    // of spin. Arguments arrive as strings, hence Number(tries); an element that does not exist
    // yet just counts as a miss.
    return run(
        "for (let i = 0; i < Number(tries); i++) {"
        "  const t = document.getElementById(id)?.textContent;"
        "  if (t === expected) return t;"
        "  await new Promise(r => setTimeout(r, 50));"
        "}"
        "return document.getElementById(id)?.textContent ?? null;",
        {{"id", id}, {"expected", expected}, {"tries", std::to_string(tries)}});
  }

  void dispatch(const std::string& name, const json& payload) {
    // The payload travels as JSON text, so the page does the parsing and a null payload arrives as
    // the text "null".
    run("window.__VARNOX__.dispatchEventJson(name, payload)", {{"name", name}, {"payload", payload.dump()}});
  }

  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::map<std::string, json> replies_;
  std::vector<json> sent_;
};

TEST_F(UiPage, TestHookRoundTripsRepliesErrorsAndConfig) {
  replies_["fails"] = {{"err", "PORT_OCCUPIED_CANNOT_START:7890"}};
  load("test.html");
  EXPECT_EQ(text_when("status", "ready"), "ready");

  json args = {{"list", {1, nullptr, 2.5}}, {"text", "节点 \"q\""}, {"nested", {{"ok", false}}}};
  // The arguments cross the bridge in both directions, so null inside a list, a fraction, quotes
  // and non-ASCII text must all survive to compare equal.
  EXPECT_EQ(run("return await window.varnoxTest.invoke('echo', JSON.parse(args))", {{"args", args.dump()}}), args);
  // The rejection must be the bare error string, not an Error object, so its type is checked along
  // with its text.
  EXPECT_EQ(run("try { await window.varnoxTest.invoke('fails'); return 'resolved'; }"
                "catch (e) { return {type: typeof e, text: e}; }"),
            json({{"type", "string"}, {"text", "PORT_OCCUPIED_CANNOT_START:7890"}}));
  EXPECT_EQ(run("return window.varnoxTest.getConfig().windowLabel"), "sing-box-log");

  // Events: listener registered from page script, payload JSON kept exact.
  run("window.got = []; await window.varnoxTest.listen('status-changed', m => window.got.push(m));");
  // The listener stores messages on window because each run is a separate function whose local
  // variables are gone afterwards.
  dispatch("status-changed", {{"code", 1}, {"signal", nullptr}});
  dispatch("status-changed", nullptr);
  EXPECT_EQ(run("return window.got"),
            json::parse(R"([{"event":"status-changed","payload":{"code":1,"signal":null}},
                            {"event":"status-changed","payload":null}])"));

  // Without this entry the emit would be answered with "not found".
  replies_["plugin:event|emit"] = {{"ok", nullptr}};
  run("await window.varnoxTest.emit('varnox:theme-change', 'dark')");
  // The whole message is compared, so an additional key would fail as well as a wrong one.
  EXPECT_EQ(sent_.back(), json({{"cmd", "plugin:event|emit"}, {"args", {{"event", "varnox:theme-change"}, {"payload", "dark"}}}}));
}

}  // namespace
