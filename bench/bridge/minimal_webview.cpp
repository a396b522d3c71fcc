// The baseline for the bridge benchmarks: the smallest WebKitGTK program that
// serves one page from a custom scheme and answers script messages with a
// reply. Modes:
//   roundtrip  the page makes 10,000 sequential calls in 100 batches; prints the
//              median batch mean (µs)
//   startup    prints the page's wall-clock time (ms since the epoch) of its
//              first call and of its navigation start, then exits
//   paint      the same, once the page's first frame is drawn (a timer queued
//              from the animation frame after the script ran)
//   idle       stays up with the page loaded (for memory measurements); prints
//              the time of the first painted frame as "paint" does
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* mode = "roundtrip";

const char* page_for_mode() {
  static std::string page;
  page = std::string(R"(<!doctype html><html><body><p id="s">baseline</p><script src="page.js"></script></body></html>)");
  return page.c_str();
}

const char* script_for_mode() {
  static std::string script;
  script = std::string("const mode = '") + mode + R"(';
const h = window.webkit.messageHandlers.bench;
(async () => {
  if (mode === 'paint' || mode === 'idle') await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const first = Date.now();
  await h.postMessage({cmd: 'first', at: first, nav: performance.timeOrigin});
  if (mode !== 'roundtrip') return;
  const samples = new Float64Array(100);
  for (let b = 0; b < samples.length; b++) {
    const t = performance.now();
    for (let i = 0; i < 100; i++) JSON.parse(await h.postMessage({cmd: 'get_engine_state', args: {}}));
    samples[b] = (performance.now() - t) / 100;
  }
  samples.sort();
  await h.postMessage({cmd: 'done', median: samples[samples.length >> 1] * 1000});
})();
)";
  return script.c_str();
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const bool js = path && std::strstr(path, "page.js");
  const char* body = js ? script_for_mode() : page_for_mode();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(body), std::strlen(body), g_free);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(body), js ? "text/javascript" : "text/html");
  g_object_unref(stream);
}

// The number after "key": in the page's flat message.
std::string json_number(const std::string& text, const std::string& key) {
  const auto pos = text.find("\"" + key + "\":");
  if (pos == std::string::npos) return "-1";
  const auto from = pos + key.size() + 3;
  return text.substr(from, text.find_first_of(",}", from) - from);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "";
  g_free(json);
  const bool idle = std::strcmp(mode, "idle") == 0;
  if (text.find("\"first\"") != std::string::npos &&
      (std::strcmp(mode, "startup") == 0 || std::strcmp(mode, "paint") == 0 || idle)) {
    std::printf("first-call-ms %s navigation-ms %s\n", json_number(text, "at").c_str(), json_number(text, "nav").c_str());
    std::fflush(stdout);
    if (!idle) gtk_main_quit();
  }
  if (text.find("\"done\"") != std::string::npos) {
    std::printf("median-us %s\n", json_number(text, "median").c_str());
    std::fflush(stdout);
    gtk_main_quit();
  }
  // The same reply form as the application's bridge: JSON text.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":{"kind":"idle","epoch":0}})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) mode = argv[1];
  // A caller that only keeps the idle program alive may have closed our
  // standard output; the line printed at the first paint must not end it.
  std::signal(SIGPIPE, SIG_IGN);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 600);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
