/*
 * Looks for an indicator library at run time and fills a table of function pointers from it. The
 * names are tried in order, and the first library that has the needed functions wins. The outcome
 * is kept for the life of the process, a failure too, so a null result means no tray until the
 * next start.
 */
#include "platform/gtk/appindicator.hpp"

#include <dlfcn.h>

#include <memory>

#include "platform/log.hpp"

namespace varnox::platform {
namespace {
constexpr std::string_view kTarget = "varnox::platform::tray";

template <class F>
bool bind(void* library, const char* symbol, F& out) {
  out = reinterpret_cast<F>(dlsym(library, symbol));
  return out != nullptr;
}

std::unique_ptr<AppIndicatorApi> load() {
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    // Never closed: the library registers GObject types for the process.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      log::info(kTarget, "tray library {} not loaded: {}", name, dlerror());
      continue;
    }
    // A fresh table per candidate, so pointers found in an incomplete library never mix with those
    // of the next one.
    auto api = std::make_unique<AppIndicatorApi>();
    api->library = name;
    // The chain stops at the first missing symbol; a partly filled table is dropped, so callers
    // need no null check per function.
    const bool complete = bind(library, "app_indicator_new", api->create) &&
                          bind(library, "app_indicator_set_status", api->set_status) &&
                          bind(library, "app_indicator_set_menu", api->set_menu) &&
                          bind(library, "app_indicator_set_icon_full", api->set_icon_full) &&
                          bind(library, "app_indicator_set_icon_theme_path", api->set_icon_theme_path) &&
                          bind(library, "app_indicator_set_title", api->set_title) &&
                          bind(library, "app_indicator_set_label", api->set_label);
    if (complete) {
      log::info(kTarget, "tray library {} loaded", name);
      return api;
    }
    log::warn(kTarget, "tray library {} lacks a needed function", name);
  }
  log::warn(kTarget, "no tray library available (libayatana-appindicator3 or libappindicator3)");
  return nullptr;
}

}  // namespace

const AppIndicatorApi* appindicator() {
  static const std::unique_ptr<AppIndicatorApi> api = load();
  return api.get();
}

}  // namespace varnox::platform
