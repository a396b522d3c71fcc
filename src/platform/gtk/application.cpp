/*
 * Runs the application on top of GTK and WebKit. Hooks and plugins are stored first, build fixes
 * the configuration, and run enters the main loop, where the first activation creates the web
 * context, the windows and the plugins' state. Calls from pages arrive at dispatch_call and go to
 * a plugin or to the command handler; events travel the other way through the emitters, which move
 * to the main thread when needed. A second start forwards its command line to the running instance
 * and ends.
 */
#include "platform/application.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <stdexcept>

#include "platform/gtk/automation.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/desktop_theme.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/scheme.hpp"
#include "platform/gtk/test_control.hpp"
#include "platform/gtk/window_manager.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::platform {
namespace {
constexpr std::string_view kTarget = "varnox::platform::application";
}

// Signal handlers and posted tasks hold plain pointers to this object, so it has to stay at one
// address and outlive the loop.
struct Application::Impl {
  AppConfig config;
  AppHandle handle;
  std::vector<std::shared_ptr<Plugin>> plugins;
  CommandHandler command_handler;
  SetupHook setup_hook;
  WindowHook window_hook;
  MenuHook menu_hook;
  SecondInstanceHook second_instance_hook;
  RunHook run_hook;

  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* context = nullptr;
  // Owned here; the window manager gets only the plain pointer. Declared before windows, so it is
  // destroyed after them.
  GObjectPtr<GdkPixbuf> icon;
  std::unique_ptr<WindowManager> windows;
  BridgeDispatch dispatch;
  std::unique_ptr<TestControl> test_control;
  bool built = false;
  bool activated = false;
  bool automation = false;  // a test build started with --automation
  // Set by the exit handler; run returns it only when the loop itself ended with status 0.
  int exit_code = 0;

  void dispatch_call(WebKitWebView* view, BridgeMessage message, std::function<void(Result<nlohmann::ordered_json>)> respond);
  void emit_to_pages(std::string_view event, const nlohmann::json& payload);
  void build_context();
  void activate();
  void require_unbuilt(std::string_view what) const;
};

// Guards the registration methods and build itself, so a second build throws std::logic_error as
// well.
void Application::Impl::require_unbuilt(std::string_view what) const {
  if (built) throw std::logic_error(std::string(what) + " after the application was built");
}

void Application::Impl::emit_to_pages(std::string_view event, const nlohmann::json& payload) {
  if (!windows) return;
  // Name and payload are copied into the task, because the caller's view and reference may be gone
  // by the time a posted task runs.
  auto deliver = [this, name = std::string(event), payload] {
    windows->for_each_view([&](const std::string&, WebKitWebView* view) { deliver_event(view, name, payload); });
  };
  if (on_main_thread()) {
    deliver();
  } else {
    post_to_main(std::move(deliver));
  }
}

void Application::Impl::dispatch_call(WebKitWebView* view, BridgeMessage message,
                                      std::function<void(Result<nlohmann::ordered_json>)> respond) {
  // Only our own pages may call: a page that navigated elsewhere, or any other
  // origin, gets nothing.
  const char* uri = webkit_web_view_get_uri(view);
  const std::string origin_prefix = config.scheme + "://";
  if (!uri || std::string_view(uri).rfind(origin_prefix, 0) != 0) {
    respond(Err("command calls are only accepted from the application's own pages"));
    return;
  }
  const std::string label = windows->label_of(view);

  std::string plugin_name, plugin_command;
  // A command such as "plugin:event|emit" is split into "event" and "emit"; one without that form
  // goes to the command handler at the end.
  if (split_plugin_command(message.cmd, plugin_name, plugin_command)) {
    // Checked before the built-in emit and before the plugin lookup, so a refused command reaches
    // neither. Without a permitted function no plugin command is refused here.
    if (config.permitted && !config.permitted(label, message.cmd)) {
      respond(Errf("{} not allowed: the window `{}` has no permission for it", message.cmd, label));
      return;
    }
    // Emit is answered here and not by a registered plugin. A missing payload is sent as JSON
    // null, but a missing or non-string event name is an error.
    if (plugin_name == "event" && plugin_command == "emit") {
      auto event = message.args.find("event");
      if (event == message.args.end() || !event->is_string()) {
        respond(Err("invalid args `event` for command `emit`: expected a string"));
        return;
      }
      auto payload_it = message.args.find("payload");
      const nlohmann::json payload = payload_it == message.args.end() ? nlohmann::json() : *payload_it;
      auto emitted = handle.emit(event->get<std::string>(), payload);
      respond(emitted ? Result<nlohmann::ordered_json>(nullptr) : tl::unexpected(emitted.error()));
      return;
    }
    for (const auto& plugin : plugins) {
      if (plugin->name() != plugin_name) continue;
      // Only the arguments are moved out; message.cmd is still needed for the error below. The
      // callback holds its own copy of respond, so a plugin may answer after this method has
      // returned.
      PluginCall call{plugin_command, std::move(message.args), label,
                      [respond](Result<nlohmann::json> result) {
                        if (result) {
                          respond(nlohmann::ordered_json(*result));
                        } else {
                          respond(tl::unexpected(result.error()));
                        }
                      }};
      // False means the plugin does not take the command. The search then stops, so a second
      // plugin of the same name is not asked, and the page gets "not found".
      if (plugin->invoke(handle, call)) return;
      break;
    }
    respond(Errf("Command {} not found", message.cmd));
    return;
  }

  // The request gets a copy of respond, which leaves the original usable for the error when the
  // handler returns false.
  CommandRequest request{message.cmd, std::move(message.args), label, respond};
  if (!command_handler || !command_handler(handle, request)) respond(Errf("Command {} not found", message.cmd));
}

void Application::Impl::build_context() {
  // The webview keeps its storage in the local data directory, where the
  // file-system scope denies pages access to it.
  std::filesystem::path data = handle.paths().local_data_dir;
  std::filesystem::path cache = handle.paths().local_data_dir;
  // The directories and the data manager are construct-only properties, so they have to be given
  // at creation. The context keeps its own reference to the manager, and the local one ends with
  // this method.
  GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory",
                   cache.c_str(), nullptr)));
  context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), nullptr));
  // Registered before the window manager exists, so the scheme is known by the time the first page
  // is requested.
  register_app_scheme(context, config.scheme, config.resource_prefix, config.resource);

  if (!config.icon_rgba.empty() && config.icon_width > 0 && config.icon_height > 0) {
    // The bytes are copied, and the pixbuf takes its own reference to them, which is why ours can
    // be dropped right after.
    GBytes* bytes = g_bytes_new(config.icon_rgba.data(), config.icon_rgba.size());
    // Four channels of 8 bits each, with no padding between rows: an icon 32 pixels wide has rows
    // of 128 bytes.
    icon.reset(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, config.icon_width, config.icon_height,
                                         config.icon_width * 4));
    g_bytes_unref(bytes);
  }


  WindowManager::Hooks hooks;
  hooks.on_event = [this](WindowEvent& event) {
    if (window_hook) window_hook(handle, event);
  };
  hooks.dispatch = [this](WebKitWebView* view, BridgeMessage message,
                          std::function<void(Result<nlohmann::ordered_json>)> respond) {
    dispatch_call(view, std::move(message), std::move(respond));
  };
  windows = std::make_unique<WindowManager>(gtk_app, context, config.scheme, config.page_config, icon.get(), hooks);
  handle.set_windows(windows.get());
  // Has to happen before activate creates the windows, since their views must be made as
  // controlled by automation. The first configured window is the one a session drives.
  if (automation && !config.windows.empty()) {
    windows->set_controlled_by_automation(true);
    allow_automation(context, *windows, config.product_name, config.version, config.windows.front().label);
  }
  handle.set_page_emitter([this](std::string_view event, const nlohmann::json& payload) -> VoidResult {
    emit_to_pages(event, payload);
    return {};
  });
  // Same path as emit_to_pages, but the payload is already JSON text and is passed on without
  // being parsed or written again.
  handle.set_page_text_emitter([this](std::string_view event, const std::string& payload_json) -> VoidResult {
    if (!windows) return {};
    auto deliver = [this, name = std::string(event), payload_json] {
      windows->for_each_view([&](const std::string&, WebKitWebView* view) { deliver_event_text(view, name, payload_json); });
    };
    if (on_main_thread()) {
      deliver();
    } else {
      post_to_main(std::move(deliver));
    }
    return {};
  });
  handle.set_window_emitter(
      [this](std::string_view label, std::string_view event, const nlohmann::json& payload) -> VoidResult {
        auto deliver = [this, label = std::string(label), name = std::string(event), payload] {
          // Only the view whose label matches gets the event. An unknown label delivers nothing
          // and still counts as success, because a posted delivery could not report back anyway.
          windows->for_each_view([&](const std::string& l, WebKitWebView* view) {
            if (l == label) deliver_event(view, name, payload);
          });
        };
        if (on_main_thread()) {
          deliver();
        } else {
          post_to_main(std::move(deliver));
        }
        return {};
      });
  // Plugins added at run time (from the setup hook, on the main thread, where
  // page calls are dispatched too) are set up at once.
  handle.set_plugin_registrar([this](std::shared_ptr<Plugin> plugin) -> VoidResult {
    // Setup comes before the plugin joins the list: one that fails gets no page calls and no
    // on_exit.
    if (auto result = plugin->setup(handle); !result) return result;
    plugins.push_back(std::move(plugin));
    return {};
  });
}

// Runs the start sequence on the first activation; later ones return at once. The order matters:
// context and emitters, windows, plugins, setup hook, then the Ready event, so the setup hook
// finds windows and plugins in place.
void Application::Impl::activate() {
  if (activated) {
    return;
  }
  activated = true;
  // The desktop's colour scheme is followed before the first page asks for
  // prefers-color-scheme.
  desktop_theme::follow_portal(g_application_get_dbus_connection(G_APPLICATION(gtk_app)));
  build_context();
  for (const auto& options : config.windows) {
    // A window that cannot be created is logged and the others are still tried, whereas a failing
    // plugin or setup hook below ends the process with code 1.
    if (auto created = windows->create(options); !created)
      log::error(kTarget, "creating window {} failed: {}", options.label, created.error());
  }
  // The plugins are set up once the windows' pages have been requested: their
  // web processes start meanwhile. No page call is dispatched before this
  // returns to the loop.
  for (const auto& plugin : plugins) {
    if (auto result = plugin->setup(handle); !result) {
      std::fprintf(stderr, "error while running the application: plugin %.*s failed to initialize: %s\n",
                   static_cast<int>(plugin->name().size()), plugin->name().data(), result.error().c_str());
      std::exit(1);
    }
  }
  test_control = TestControl::from_environment(*windows);
  if (setup_hook) {
    if (auto result = setup_hook(handle); !result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
      std::exit(1);
    }
  }
  if (run_hook) run_hook(handle, RunEvent::Ready);
}

Application::Application() : impl_(std::make_unique<Impl>()) {}

// Ends the registration phase: from here on the methods that add plugins or hooks throw, and run
// becomes possible.
void Application::build(AppConfig config) {
  impl_->require_unbuilt("build");
  impl_->config = std::move(config);
  impl_->built = true;
  // Without a home directory the paths stay empty; services that need them
  // answer "unknown path".
  if (auto paths = resolve_app_paths(impl_->config.identifier)) impl_->handle.set_paths(std::move(*paths));
}

// Both pointers may still be null: gtk_app when run was not called, context in an instance that
// only forwarded its command line and so was not activated.
Application::~Application() {
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->gtk_app) g_object_unref(impl_->gtk_app);
}

AppHandle& Application::handle() noexcept { return impl_->handle; }
void Application::add_plugin(std::shared_ptr<Plugin> plugin) {
  impl_->require_unbuilt("add_plugin");
  impl_->plugins.push_back(std::move(plugin));
}
void Application::on_command(CommandHandler handler) {
  impl_->require_unbuilt("on_command");
  impl_->command_handler = std::move(handler);
}
void Application::on_setup(SetupHook hook) {
  impl_->require_unbuilt("on_setup");
  impl_->setup_hook = std::move(hook);
}
void Application::on_window_event(WindowHook hook) {
  impl_->require_unbuilt("on_window_event");
  impl_->window_hook = std::move(hook);
}
void Application::on_menu_event(MenuHook hook) {
  impl_->require_unbuilt("on_menu_event");
  impl_->menu_hook = std::move(hook);
}
void Application::on_second_instance(SecondInstanceHook hook) {
  impl_->require_unbuilt("on_second_instance");
  impl_->second_instance_hook = std::move(hook);
}

void Application::dispatch_menu_event(const std::string& id) {
  if (impl_->menu_hook) impl_->menu_hook(impl_->handle, id);
}

namespace {

// Called in the primary instance, both for its own start and for each later start that was
// forwarded to it.
int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer user_data) noexcept {
  auto* impl = static_cast<Application::Impl*>(user_data);
  if (!g_application_command_line_get_is_remote(command_line)) {
    // With G_APPLICATION_HANDLES_COMMAND_LINE, GApplication does not activate by itself, so the
    // first start has to ask for it.
    g_application_activate(app);
    return 0;
  }
  // A second start: hand its command line over, off the main thread.
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  // Copied into strings before the array is freed, since the task posted below outlives it.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  std::string working_dir = cwd ? cwd : "";
  if (impl->second_instance_hook) {
    // The task takes a copy of the hook but only a pointer to the handle, which lives in Impl.
    auto hook = impl->second_instance_hook;
    AppHandle* handle = &impl->handle;
    asio::post(Runtime::get().io(), [hook, handle, args = std::move(args), working_dir = std::move(working_dir)] {
      hook(*handle, args, working_dir);
    });
  }
  // This becomes the exit status of the process that forwarded its command line; it does not wait
  // for the hook.
  return 0;
}

void on_activate(GApplication*, gpointer user_data) noexcept {
  static_cast<Application::Impl*>(user_data)->activate();
}

// Gives up the single-instance name once the loop has ended and the exit
// clean-up ran, and waits for the bus to confirm it: an instance started from
// here on (a restart after an update) becomes the primary one instead of
// handing its command line to this ending process. GApplication would release
// the name only when the object is finalised, and without waiting.
void release_instance_name(GApplication* app, GDBusConnection* bus) {
  const char* id = g_application_get_application_id(app);
  if (!bus || !id) return;
  GError* raw_error = nullptr;
  // Blocks for at most 2000 ms. A failure is only logged, so that the shutdown goes on.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "ReleaseName", g_variant_new("(s)", id), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw_error);
  if (reply) {
    g_variant_unref(reply);
  } else {
    GErrorPtr error(raw_error);
    log::warn(kTarget, "releasing the single-instance name failed: {}", error ? error->message : "unknown");
  }
}

}  // namespace

// Needs build first and blocks until the loop ends. The hooks, the release of the name and the
// plugins' exit calls then follow in that order.
int Application::run(int argc, char** argv, RunHook on_run_event) {
  auto& impl = *impl_;
  if (!impl.built) throw std::logic_error("run before the application was built");
  impl.run_hook = std::move(on_run_event);
  impl.automation = automation_requested(argc, argv);
  impl.gtk_app = gtk_application_new(impl.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl.gtk_app, "command-line", G_CALLBACK(on_command_line), &impl);
  g_signal_connect(impl.gtk_app, "activate", G_CALLBACK(on_activate), &impl);

  GError* raw_error = nullptr;
  // Registering before g_application_run tells early whether another instance holds the name. If
  // registration fails, the start goes on with a warning.
  if (!g_application_register(G_APPLICATION(impl.gtk_app), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    log::warn(kTarget, "single-instance registration failed: {}", error ? error->message : "unknown");
  }
  if (g_application_get_is_remote(G_APPLICATION(impl.gtk_app))) {
    // Another instance runs: forward our command line to it and end.
    return g_application_run(G_APPLICATION(impl.gtk_app), argc, argv);
  }
  // The bus the name is held on, kept for its release: once its loop has
  // ended, GApplication no longer counts itself registered and answers no
  // connection.
  GDBusConnection* instance_bus = g_application_get_dbus_connection(G_APPLICATION(impl.gtk_app));
  if (instance_bus) g_object_ref(instance_bus);

  impl.handle.set_menu_handler([&impl](const std::string& id) {
    if (impl.menu_hook) impl.menu_hook(impl.handle, id);
  });
  TestControl::set_menu_dispatch([&impl](const std::string& id) { impl.handle.dispatch_menu_event(id); });
  // May be called from any thread. The code is stored first, then the ExitRequested event and the
  // quit run on the main thread, so the hook is called while the loop still exists.
  impl.handle.set_exit_handler([&impl](int code) {
    impl.exit_code = code;
    auto quit = [&impl] {
      if (impl.run_hook) impl.run_hook(impl.handle, RunEvent::ExitRequested);
      g_application_quit(G_APPLICATION(impl.gtk_app));
    };
    if (on_main_thread()) {
      quit();
    } else {
      post_to_main(quit);
    }
  });

  const int status = g_application_run(G_APPLICATION(impl.gtk_app), argc, argv);
  if (impl.run_hook) impl.run_hook(impl.handle, RunEvent::Exit);
  if (instance_bus) {
    release_instance_name(G_APPLICATION(impl.gtk_app), instance_bus);
    g_object_unref(instance_bus);
  }
  // Runs after the name was given up, so a new instance may already be starting: on_exit must not
  // count on being the only one running.
  for (const auto& plugin : impl.plugins) plugin->on_exit(impl.handle);
  desktop_theme::stop_following();
  // Dropped while the window manager it was created with still exists.
  impl.test_control.reset();
  // A non-zero loop status wins: status 0 with exit code 3 returns 3, status 1 with exit code 3
  // returns 1.
  return status != 0 ? status : impl.exit_code;
}

}  // namespace varnox::platform
