// The display tests' drop driver: a file drop as the toolkit would deliver it.
#include <webkit2/webkit2.h>

#include <stdexcept>

#include "platform/gtk/drag_drop.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/test_control.hpp"
#include "platform/gtk/test_drivers.hpp"
#include "platform/gtk/window_manager.hpp"

namespace varnox::platform {
namespace {

// {"op": "drop", "window": label, "paths": [...], "x", "y"}: the drop as the
// toolkit would deliver it once the drag source handed over its URI list.
nlohmann::json test_drop(WindowManager& windows, const nlohmann::json& request) {
  auto entry = windows.entry(request.value("window", "main"));
  if (!entry) throw std::runtime_error(entry.error());
  std::vector<std::string> uris;
  for (const auto& path : request.value("paths", std::vector<std::string>{})) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (uri) uris.emplace_back(uri.get());
  }
  deliver_drop(entry->view, uris, request.value("x", 0), request.value("y", 0));
  return nullptr;
}

}  // namespace

void add_drop_test_driver() {
  static const bool added = [] {
    TestControl::add_op("drop", test_drop);
    return true;
  }();
  (void)added;
}

}  // namespace varnox::platform
