/*
 * Creates the application's windows, each with one WebKit view, and keeps them in a map by label.
 * Public calls may come from any thread: on_main carries the GTK work to the main thread and waits
 * for its result, while mutex_ guards the map itself. GTK and WebKit signals come back through
 * WindowCallbacks, which turns them into window events for the hooks and decides where navigation
 * may go. An entry is added during creation and removed by the destroy signal, so a label can be
 * used again afterwards.
 */
#include "platform/gtk/window_manager.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>

#include "platform/application.hpp"
#include "platform/gtk/drag_drop.hpp"
#include "platform/child_process.hpp"
#include "platform/runtime.hpp"

namespace varnox::platform {

struct WindowCallbacks {
  // Each signal connection owns one of these. It carries the label because, by the time of the
  // destroy signal, the map may no longer tell which window is meant.
  struct Data {
    WindowManager* manager;
    std::string label;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) noexcept {
    auto* data = static_cast<Data*>(user_data);
    WindowEvent event{WindowEvent::Kind::CloseRequested, data->label};
    // The hook may set prevent_close on the event, so the event is read again after it returns.
    // With no hook the window closes.
    if (data->manager->hooks_.on_event) data->manager->hooks_.on_event(event);
    // TRUE stops GTK's default handling, which would destroy the window.
    return event.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer user_data) noexcept {
    auto* data = static_cast<Data*>(user_data);
    {
      // The entry goes before the event is sent, so a hook that asks for the labels no longer sees
      // this window. The lock ends with this block, because such a hook would take it again.
      std::lock_guard lock(data->manager->mutex_);
      data->manager->windows_.erase(data->label);
    }
    WindowEvent event{WindowEvent::Kind::Destroyed, data->label};
    if (data->manager->hooks_.on_event) data->manager->hooks_.on_event(event);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user_data) noexcept {
    auto* data = static_cast<Data*>(user_data);
    WindowEvent event{WindowEvent::Kind::Focused, data->label};
    if (data->manager->hooks_.on_event) data->manager->hooks_.on_event(event);
    // FALSE lets GTK carry on with its own focus handling; stopping the signal here would leave
    // the window's focus state stale.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer user_data) noexcept {
    auto* data = static_cast<Data*>(user_data);
    WindowEvent event{WindowEvent::Kind::Unfocused, data->label};
    if (data->manager->hooks_.on_event) data->manager->hooks_.on_event(event);
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer user_data) noexcept {
    // The signal fires at several stages of one load; only the last is reported, so a reload gives
    // another PageLoaded event.
    if (load_event != WEBKIT_LOAD_FINISHED) return;
    auto* data = static_cast<Data*>(user_data);
    WindowEvent event{WindowEvent::Kind::PageLoaded, data->label};
    if (data->manager->hooks_.on_event) data->manager->hooks_.on_event(event);
  }

  // A page whose web process died (a crash, the memory limit) would stay
  // blank; load it again.
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) noexcept {
    // The application ended the process on purpose, so reloading would undo that.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    g_printerr("web process of a window ended (reason %d); reloading its page\n", static_cast<int>(reason));
    webkit_web_view_reload(view);
  }

  // A refused navigation must not replace our page with an error page.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) noexcept {
    return TRUE;
  }

  // GLib calls this when a handler is disconnected, at the latest when its window or view is
  // finalised.
  static void free_data(gpointer data, GClosure*) noexcept { delete static_cast<Data*>(data); }

  // Our own pages stay in the webview; web links open in the user's browser;
  // everything else is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer user_data) noexcept {
    auto* manager = static_cast<WindowManager*>(user_data);
    // Other decisions, such as those on responses, are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string target = uri ? uri : "";
    const std::string own_prefix = manager->scheme_ + "://";
    // Only navigation in the same view is let through. A request for a new window is refused even
    // for our own pages, as windows are made by create().
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (target.rfind(own_prefix, 0) == 0 || target == "about:blank")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    for (const char* scheme : {"http://", "https://", "mailto:", "tel:"}) {
      // The user gesture is required so that a script cannot open the browser by itself. The
      // address is passed as a single argument of the command.
      if (target.rfind(scheme, 0) == 0 && webkit_navigation_action_is_user_gesture(action)) {
        (void)spawn_detached(CommandSpec{"xdg-open", {target}});
        break;
      }
    }
    return TRUE;
  }
};

namespace {

// Test builds only: VARNOX_TEST_MAIN_PAGE replaces the plain "index.html"
// (the main window's page) with another page of the bundle, so suites that
// drive the backend run beside a passive page instead of the interface.
std::string test_page_or(const std::string& url) {
#ifdef VARNOX_ENABLE_TEST_CONTROL
  const char* page = g_getenv("VARNOX_TEST_MAIN_PAGE");
  // Only the exact address "index.html" is replaced; one with a query or a fragment is kept.
  if (page && *page && url == "index.html") return page;
#endif
  return url;
}

// Test builds only: the script in the file named by VARNOX_TEST_PAGE_SCRIPT
// runs in every page before the page's own (benchmarks observe the first
// paint with it).
void add_test_page_script(WebKitUserContentManager* content) {
#ifdef VARNOX_ENABLE_TEST_CONTROL
  const char* file = g_getenv("VARNOX_TEST_PAGE_SCRIPT");
  gchar* source = nullptr;
  // With the variable unset or the file unreadable, pages simply run without the extra script.
  if (!file || !*file || !g_file_get_contents(file, &source, nullptr, nullptr)) return;
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(source);
#else
  (void)content;
#endif
}

}  // namespace

WindowManager::WindowManager(GtkApplication* app, WebKitWebContext* context, std::string scheme,
                             nlohmann::json page_config, GdkPixbuf* icon, Hooks hooks)
    : app_(app),
      context_(context),
      scheme_(std::move(scheme)),
      page_config_(std::move(page_config)),
      icon_(icon),
      hooks_(std::move(hooks)) {}

// Runs fn on the main thread and returns its result. On that thread it is called directly, since
// waiting for a posted task there would block the very loop that has to run it. From other threads
// the caller blocks until the main loop gets to the task, so it must not hold a lock that fn
// needs, mutex_ included.
template <class T>
T WindowManager::on_main(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  // Shared, because a promise cannot be copied and a std::function needs a copyable callable.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  return future.get();
}

// Returns a copy of the entry, so the lock is free again before the caller touches the window. The
// pointers are not referenced and hold good only until the window is destroyed, which is why
// callers look them up on the main thread.
Result<WindowManager::Entry> WindowManager::find(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return Errf("window not found: {}", label);
  return it->second;
}

bool WindowManager::exists(const std::string& label) { return find(label).has_value(); }

VoidResult WindowManager::create(const WindowOptions& options) {
  return on_main<VoidResult>([this, options] { return create_on_main(options); });
}

VoidResult WindowManager::create_on_main(const WindowOptions& options) {
  // Creation happens only on the main thread, so no second create can come between this check and
  // the insertion further down.
  if (exists(options.label)) return Errf("a window with the label `{}` already exists", options.label);
  GtkWidget* window = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
  // GTK sizes a non-resizable window to its content's request and ignores the default size, so the
  // wanted size is requested as well.
  if (!options.resizable) gtk_widget_set_size_request(window, options.width, options.height);
  if (options.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (icon_) gtk_window_set_icon(GTK_WINDOW(window), icon_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  {
    // Run-time settings for the page, with its window's label, as a JSON
    // value (JSON text is valid script; ASCII-escaped, nothing else is added).
    nlohmann::json config = page_config_;
    // Set on a copy, so one window's label does not leak into the shared configuration.
    config["windowLabel"] = options.label;
    const nlohmann::json boot = {{"config", config}};
    // Object.assign keeps whatever an earlier script put in the object. Invalid UTF-8 in the
    // settings is replaced instead of making dump throw.
    const std::string source = "window.__VARNOX__ = Object.assign(window.__VARNOX__ || {}, " +
                               boot.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  add_test_page_script(content);
  // These properties can be set only at construction, hence g_object_new rather than a plain
  // constructor call.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "is-controlled-by-automation",
                                            controlled_by_automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // Test builds may see the pages' console on standard output.
  if (g_getenv("VARNOX_WEBVIEW_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The bridge gets the address of the hook inside this manager, not a copy of it.
  attach_bridge(view, webkit_web_view_get_user_content_manager(view), &hooks_.dispatch);
  g_signal_connect(view, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide_policy), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(WindowCallbacks::on_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(WindowCallbacks::on_terminated), nullptr);
  attach_drag_drop(view, this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The window is later shown by itself, which does not show its children, so the view is made
  // visible here even when the window starts hidden.
  gtk_widget_show(GTK_WIDGET(view));

  // Every connection gets its own Data, because each closure deletes the one it was given.
  auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(instance, signal, callback, new WindowCallbacks::Data{this, options.label},
                          WindowCallbacks::free_data, GConnectFlags(0));
  };
  connect(window, "delete-event", G_CALLBACK(WindowCallbacks::on_delete));
  connect(window, "destroy", G_CALLBACK(WindowCallbacks::on_destroy));
  connect(window, "focus-in-event", G_CALLBACK(WindowCallbacks::on_focus_in));
  connect(window, "focus-out-event", G_CALLBACK(WindowCallbacks::on_focus_out));
  connect(view, "load-changed", G_CALLBACK(WindowCallbacks::on_load_changed));

  {
    // Registered before the load starts, so that anything the page or its events ask about this
    // label finds the window.
    std::lock_guard lock(mutex_);
    windows_[options.label] = Entry{GTK_WINDOW(window), view};
  }
  const std::string uri = scheme_ + "://localhost/" + test_page_or(options.url);
  webkit_web_view_load_uri(view, uri.c_str());
  if (options.visible) gtk_widget_show(window);
  return {};
}

// Defines a method that looks up the label on the main thread and runs one GTK call on it, or
// returns the lookup's error. The lock is not held during the body, which matters for destroy: its
// signal handler takes the same mutex.
#define VARNOX_WINDOW_OP(name, body)                                      \
  VoidResult WindowManager::name(const std::string& label) {              \
    return on_main<VoidResult>([this, label]() -> VoidResult {            \
      auto entry = find(label);                                           \
      if (!entry) return tl::unexpected(entry.error());                   \
      GtkWindow* window = entry->window;                                  \
      WebKitWebView* view = entry->view;                                  \
      (void)window;                                                       \
      (void)view;                                                         \
      body;                                                               \
      return {};                                                          \
    });                                                                   \
  }

// Of these, close goes through the delete-event handler, where a hook can prevent it; destroy
// skips that question and ends the window directly.
VARNOX_WINDOW_OP(show, gtk_widget_show(GTK_WIDGET(window)))
VARNOX_WINDOW_OP(hide, gtk_widget_hide(GTK_WIDGET(window)))
VARNOX_WINDOW_OP(minimize, gtk_window_iconify(window))
VARNOX_WINDOW_OP(unminimize, gtk_window_deiconify(window))
VARNOX_WINDOW_OP(set_focus, gtk_window_present(window))
VARNOX_WINDOW_OP(open_devtools, webkit_web_inspector_show(webkit_web_view_get_inspector(view)))
VARNOX_WINDOW_OP(close, gtk_window_close(window))
VARNOX_WINDOW_OP(destroy, gtk_widget_destroy(GTK_WIDGET(window)))
#undef VARNOX_WINDOW_OP

Result<bool> WindowManager::is_visible(const std::string& label) {
  return on_main<Result<bool>>([this, label]() -> Result<bool> {
    auto entry = find(label);
    if (!entry) return tl::unexpected(entry.error());
    // This is the widget's own show or hide state, so a minimised window still counts as visible.
    return gtk_widget_get_visible(GTK_WIDGET(entry->window)) != FALSE;
  });
}

Result<WindowApi::Geometry> WindowManager::geometry(const std::string& label) {
  return on_main<Result<Geometry>>([this, label]() -> Result<Geometry> {
    auto entry = find(label);
    if (!entry) return tl::unexpected(entry.error());
    Geometry g;
    // GTK reports logical pixels, while callers get physical ones: at scale 2 a window of 800 by
    // 600 becomes 1600 by 1200. The scale is returned too, so that they can convert back.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry->window));
    gtk_window_get_position(entry->window, &g.x, &g.y);
    gtk_window_get_size(entry->window, &g.width, &g.height);
    g.x *= scale;
    g.y *= scale;
    g.width *= scale;
    g.height *= scale;
    g.scale = scale;
    return g;
  });
}

Result<std::optional<WindowApi::Monitor>> WindowManager::current_monitor(const std::string& label) {
  return on_main<Result<std::optional<Monitor>>>([this, label]() -> Result<std::optional<Monitor>> {
    auto entry = find(label);
    if (!entry) return tl::unexpected(entry.error());
    GtkWidget* widget = GTK_WIDGET(entry->window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // A window not yet realised has no place: the primary monitor is where
    // it will appear.
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    // Having no monitor is a successful, empty answer; only an unknown label is an error.
    if (!monitor) return std::optional<Monitor>();
    Monitor m;
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    m.x = area.x * scale;
    m.y = area.y * scale;
    m.width = area.width * scale;
    m.height = area.height * scale;
    m.scale = scale;
    return std::optional<Monitor>(m);
  });
}

// Walks a copy taken under the lock, so fn may call methods that lock the map, and windows it adds
// are not visited.
void WindowManager::for_each_view(const std::function<void(const std::string&, WebKitWebView*)>& fn) {
  std::map<std::string, Entry, std::less<>> copy;
  {
    std::lock_guard lock(mutex_);
    copy = windows_;
  }
  for (const auto& [label, entry] : copy) fn(label, entry.view);
}

std::vector<std::string> WindowManager::labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, entry] : windows_) out.push_back(label);
  return out;
}

// Searches by view pointer and returns an empty string when the view is not, or no longer, in the
// map.
std::string WindowManager::label_of(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  for (const auto& [label, entry] : windows_)
    if (entry.view == view) return label;
  return {};
}

}  // namespace varnox::platform
