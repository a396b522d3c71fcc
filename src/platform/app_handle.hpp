#pragma once
// The application handle that the system's code is given: application-wide
// events, backend listeners, managed state by type and the application
// directories. It knows nothing of GTK, so engine code and its tests can run
// without a display; the GTK application installs the page emitter.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/paths.hpp"
#include "platform/result.hpp"
#include "platform/windows.hpp"

namespace varnox::platform {

using Json = nlohmann::json;
class Plugin;

class AppHandle {
 public:
  // Delivers an event to every window's page. Installed by the GTK application.
  using PageEmitter = std::function<VoidResult(std::string_view event, const Json& payload)>;
  using Listener = std::function<void(const Json& payload)>;
  using ListenerId = std::uint64_t;

  AppHandle() = default;
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  void set_page_emitter(PageEmitter emitter);
  // Delivers an event whose payload is already JSON text, so that its member
  // order reaches the pages as written (Json keeps keys sorted). Installed by
  // the GTK application; without it emit_ordered falls back to the page emitter.
  using PageTextEmitter = std::function<VoidResult(std::string_view event, const std::string& payload_json)>;
  void set_page_text_emitter(PageTextEmitter emitter);

  // Emits to every window's page and to the backend listeners of the event.
  // Listeners run on the calling thread, after the pages were posted to.
  VoidResult emit(std::string_view event, const Json& payload) const;
  // The same for a payload whose member order is part of its contract.
  VoidResult emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) const;

  // Delivers an event to the page of one window only (channels of a page
  // call). Without an application it only reaches the backend listeners.
  VoidResult emit_to(std::string_view label, std::string_view event, const Json& payload) const;
  using WindowEmitter = std::function<VoidResult(std::string_view label, std::string_view event, const Json& payload)>;
  void set_window_emitter(WindowEmitter emitter);

  // Adds a plugin while the application runs (the updater is registered by
  // the setup hook). Fails without an application.
  VoidResult register_plugin(std::shared_ptr<Plugin> plugin);
  using PluginRegistrar = std::function<VoidResult(std::shared_ptr<Plugin>)>;
  void set_plugin_registrar(PluginRegistrar registrar) { plugin_registrar_ = std::move(registrar); }

  // Backend listener for an application-wide event (any source, pages included).
  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);
  // Called by the page bridge when a page emits an event.
  void dispatch_to_listeners(std::string_view event, const Json& payload) const;

  // Managed state: one instance per type, shared by all.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // The managed T; throws std::logic_error when nothing was managed for T.
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *value;
  }

  // Window operations; null when no GTK application runs (unit tests).
  WindowApi* windows() const noexcept { return windows_; }
  void set_windows(WindowApi* windows) noexcept { windows_ = windows; }

  // Requests the event loop to end with this exit code (the quit sequence's
  // last step). Without an application it does nothing.
  void exit(int code) const;
  void set_exit_handler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }

  // Hands a menu activation (tray or window menu) to the application's menu
  // hook. Without an application it does nothing.
  void dispatch_menu_event(const std::string& id) const {
    if (menu_handler_) menu_handler_(id);
  }
  void set_menu_handler(std::function<void(const std::string&)> handler) { menu_handler_ = std::move(handler); }

  const AppPaths& paths() const noexcept { return paths_; }
  void set_paths(AppPaths paths) { paths_ = std::move(paths); }

 private:
  mutable std::mutex emitter_mutex_;
  PageEmitter page_emitter_;
  PageTextEmitter page_text_emitter_;
  WindowEmitter window_emitter_;
  PluginRegistrar plugin_registrar_;

  mutable std::mutex listeners_mutex_;
  std::multimap<std::string, std::pair<ListenerId, std::shared_ptr<Listener>>, std::less<>> listeners_;
  std::atomic<ListenerId> next_listener_{1};

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  AppPaths paths_;
  WindowApi* windows_ = nullptr;
  std::function<void(int)> exit_handler_;
  std::function<void(const std::string&)> menu_handler_;
};

}  // namespace varnox::platform
