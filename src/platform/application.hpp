#pragma once
// The desktop application: a GtkApplication with webview windows, our own URI
// scheme for the embedded interface, the page bridge, events and plugins.
// The toolkit stays behind this header: it only names opaque types.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "platform/plugin.hpp"
#include "platform/result.hpp"
#include "platform/windows.hpp"

typedef struct _GResource GResource;

namespace varnox::platform {

// One call of an application command from a page.
struct CommandRequest {
  std::string name;
  nlohmann::json args;
  std::string window_label;
  // Answers once, from any thread; key order of objects is kept.
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};

struct WindowEvent {
  // PageLoaded: a page of the window has finished loading (its document and
  // the resources its load waits for), after every navigation.
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, PageLoaded };
  Kind kind;
  std::string label;
  bool prevent_close = false;  // set by the hook on CloseRequested
};

enum class RunEvent { Ready, ExitRequested, Exit };

struct AppConfig {
  std::string identifier;  // D-Bus name and directory name
  std::string product_name;
  std::string version;
  std::string scheme = "varnox";  // pages load from <scheme>://localhost/<path>
  std::string resource_prefix;   // GResource path of the embedded interface
  GResource* resource = nullptr;
  std::vector<WindowOptions> windows;  // created when the application starts
  // Plugin-command permission of a window: label and "plugin:<name>|<cmd>".
  std::function<bool(std::string_view label, std::string_view command)> permitted;
  // Handed to every page before its scripts run, as window.__VARNOX__.config.
  nlohmann::json page_config = nlohmann::json::object();
  // Default window icon (RGBA, width*height*4 bytes).
  std::vector<unsigned char> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

// Built in two stages, in the entry point's order: first the plugins and the
// hooks are attached, then `build` takes the built-in context (identity,
// windows, embedded interface, permissions), and only then does `run` start
// the event loop. Attaching after `build`, building twice or running unbuilt
// is a programming error and throws std::logic_error.
class Application {
 public:
  using CommandHandler = std::function<bool(AppHandle&, CommandRequest&)>;
  using SetupHook = std::function<VoidResult(AppHandle&)>;
  using WindowHook = std::function<void(AppHandle&, WindowEvent&)>;
  using MenuHook = std::function<void(AppHandle&, const std::string& id)>;
  using SecondInstanceHook =
      std::function<void(AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;
  using RunHook = std::function<void(AppHandle&, RunEvent)>;

  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  AppHandle& handle() noexcept;

  // Plugins are set up in the order they are added, when the event loop
  // starts, once the windows of the context have requested their pages and
  // before the setup hook; their setup sees the paths resolved by `build`.
  void add_plugin(std::shared_ptr<Plugin> plugin);
  void on_command(CommandHandler handler);
  void on_setup(SetupHook hook);
  void on_window_event(WindowHook hook);
  void on_menu_event(MenuHook hook);
  void on_second_instance(SecondInstanceHook hook);

  // Builds the application from the built-in context: the directories of its
  // identifier become the handle's paths.
  void build(AppConfig config);

  // Delivers a menu activation to the menu hook (the tray calls this).
  void dispatch_menu_event(const std::string& id);

  // Registers with the session bus (a second instance hands over its command
  // line and returns 0), runs the event loop (in which the windows are
  // created, then the plugins set up); returns the exit code. A plugin that
  // fails to set up ends the process with 1.
  int run(int argc, char** argv, RunHook on_run_event);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnox::platform
