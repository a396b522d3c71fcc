#pragma once
// The windows of the application, each a GtkWindow holding one webview,
// registered by label.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/gtk/bridge.hpp"
#include "platform/windows.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GdkPixbuf GdkPixbuf;

namespace varnox::platform {

struct WindowEvent;

class WindowManager final : public WindowApi {
 public:
  struct Hooks {
    std::function<void(WindowEvent&)> on_event;  // main thread
    BridgeDispatch dispatch;                     // page calls
  };
  WindowManager(GtkApplication* app, WebKitWebContext* context, std::string scheme, nlohmann::json page_config,
                GdkPixbuf* icon, Hooks hooks);

  bool exists(const std::string& label) override;
  VoidResult create(const WindowOptions& options) override;
  VoidResult show(const std::string& label) override;
  VoidResult hide(const std::string& label) override;
  VoidResult minimize(const std::string& label) override;
  VoidResult unminimize(const std::string& label) override;
  VoidResult set_focus(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  VoidResult open_devtools(const std::string& label) override;
  VoidResult close(const std::string& label) override;
  VoidResult destroy(const std::string& label) override;
  Result<Geometry> geometry(const std::string& label) override;
  Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
  std::vector<std::string> labels() override;

  // Main thread: every window's webview, for event delivery.
  void for_each_view(const std::function<void(const std::string&, WebKitWebView*)>& fn);
  // The label of a webview, empty when unknown.
  std::string label_of(WebKitWebView* view);
  const std::string& scheme() const noexcept { return scheme_; }
  // Views created from now on may be driven by a WebDriver session.
  void set_controlled_by_automation(bool on) noexcept { controlled_by_automation_ = on; }

  struct Entry {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
  };
  // The toolkit objects of a window (for dialogs' parents, drag-and-drop);
  // main thread only.
  Result<Entry> entry(const std::string& label) { return find(label); }
  GtkApplication* gtk_application() const noexcept { return app_; }

 private:
  // Runs fn on the main thread and waits for its result.
  template <class T>
  T on_main(std::function<T()> fn);
  Result<Entry> find(const std::string& label);
  VoidResult create_on_main(const WindowOptions& options);

  GtkApplication* app_;
  WebKitWebContext* context_;
  std::string scheme_;
  nlohmann::json page_config_;
  GdkPixbuf* icon_;
  Hooks hooks_;
  bool controlled_by_automation_ = false;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> windows_;

  friend struct WindowCallbacks;
};

}  // namespace varnox::platform
