/*
 * Carries events from backend code to the pages and to backend listeners. The emit methods copy
 * the installed emitter under a lock, call it after the lock is released, then pass the payload to
 * the listeners on the same thread.
 */
#include "platform/app_handle.hpp"

namespace varnox::platform {

void AppHandle::set_page_emitter(PageEmitter emitter) {
  std::lock_guard lock(emitter_mutex_);
  page_emitter_ = std::move(emitter);
}

VoidResult AppHandle::emit(std::string_view event, const Json& payload) const {
  PageEmitter emitter;
  {
    std::lock_guard lock(emitter_mutex_);
    emitter = page_emitter_;
  }
  // Stays a success when no emitter is installed; the listeners are reached either way, even after
  // the emitter fails.
  VoidResult result;
  if (emitter) result = emitter(event, payload);
  dispatch_to_listeners(event, payload);
  return result;
}

void AppHandle::set_page_text_emitter(PageTextEmitter emitter) {
  std::lock_guard lock(emitter_mutex_);
  page_text_emitter_ = std::move(emitter);
}

VoidResult AppHandle::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) const {
  PageEmitter emitter;
  PageTextEmitter text_emitter;
  {
    std::lock_guard lock(emitter_mutex_);
    emitter = page_emitter_;
    text_emitter = page_text_emitter_;
  }
  // Json sorts its keys, so {"b":1,"a":2} reaches listeners as a, b, while the text emitter gets
  // b, a.
  const Json parsed = payload;
  VoidResult result;
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  if (text_emitter)
    result = text_emitter(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  else if (emitter)
    result = emitter(event, parsed);
  dispatch_to_listeners(event, parsed);
  return result;
}

void AppHandle::set_window_emitter(WindowEmitter emitter) {
  std::lock_guard lock(emitter_mutex_);
  window_emitter_ = std::move(emitter);
}

VoidResult AppHandle::emit_to(std::string_view label, std::string_view event, const Json& payload) const {
  WindowEmitter emitter;
  {
    std::lock_guard lock(emitter_mutex_);
    emitter = window_emitter_;
  }
  VoidResult result;
  if (emitter) result = emitter(label, event, payload);
  dispatch_to_listeners(event, payload);
  return result;
}

VoidResult AppHandle::register_plugin(std::shared_ptr<Plugin> plugin) {
  if (!plugin_registrar_) return Err("no application to register the plugin with");
  return plugin_registrar_(std::move(plugin));
}

AppHandle::ListenerId AppHandle::listen(std::string event, Listener listener) {
  // The counter is atomic, so the id can be taken before the lock.
  const ListenerId id = next_listener_++;
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(event), std::make_pair(id, std::make_shared<Listener>(std::move(listener))));
  return id;
}

void AppHandle::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    // The map is keyed by event, so an id needs a full scan; ids are unique, so the first match
    // ends it.
    if (it->second.first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

void AppHandle::dispatch_to_listeners(std::string_view event, const Json& payload) const {
  std::vector<std::shared_ptr<Listener>> matching;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [first, last] = listeners_.equal_range(event);
    // The shared pointers keep each listener alive until its call, so one removed during this
    // dispatch may still run once.
    for (auto it = first; it != last; ++it) matching.push_back(it->second.second);
  }
  // Called outside the lock, so a listener may emit or unlisten.
  for (const auto& listener : matching) (*listener)(payload);
}

void AppHandle::exit(int code) const {
  if (exit_handler_) exit_handler_(code);
}

}  // namespace varnox::platform
