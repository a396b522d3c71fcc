/*
 * Answers the page's webview commands: listing webviews, reading one's position or size, and
 * toggling its inspector. The plugin's invoke checks the command and label on the calling thread,
 * then passes copies to run on the main thread, where GTK may be used.
 */
#include "platform/plugins/webview_plugin.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/plugin_support.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
namespace {

using Json = nlohmann::json;

// Each window holds exactly one webview, labelled like its window.
Result<Json> run(AppHandle& app, const std::string& command, const std::string& label) {
  auto windows = window_manager(app);
  if (!windows) return tl::unexpected(windows.error());
  if (command == "get_all_webviews") {
    Json list = Json::array();
    for (const auto& l : (*windows)->labels()) list.push_back({{"label", l}, {"windowLabel", l}});
    return list;
  }
  auto entry = (*windows)->entry(label);
  if (!entry) return Errf("webview not found: {}", label);
  GtkWidget* view = GTK_WIDGET(entry->view);
  const int scale = gtk_widget_get_scale_factor(view);
  GtkAllocation allocation;
  gtk_widget_get_allocation(view, &allocation);
  // GTK measures in logical pixels and the page is given physical ones: an allocation at (0, 30)
  // on a display of scale 2 is answered as (0, 60).
  if (command == "webview_position") return Json{{"x", allocation.x * scale}, {"y", allocation.y * scale}};
  if (command == "webview_size")
    return Json{{"width", allocation.width * scale}, {"height", allocation.height * scale}};
  // internal_toggle_devtools
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(entry->view);
  // The inspector has a web view of its own only while it is open, which makes this the test for
  // which way to toggle.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return nullptr;
}

}  // namespace

// Returns false only for commands that are not handled here. A missing label is answered with an
// error straight away and still returns true, since the call has had its response.
bool WebviewPlugin::invoke(AppHandle& app, PluginCall& call) {
  const std::string& command = call.command;
  if (command != "get_all_webviews" && command != "webview_position" && command != "webview_size" &&
      command != "internal_toggle_devtools")
    return false;
  std::string label;
  if (command != "get_all_webviews") {
    auto given = required_arg<std::string>("webview", call, "label");
    if (!given) return call.respond(tl::unexpected(given.error())), true;
    label = std::move(*given);
  }
  answer_on_main(call, [&app, command, label] { return run(app, command, label); });
  return true;
}

}  // namespace varnox::platform
