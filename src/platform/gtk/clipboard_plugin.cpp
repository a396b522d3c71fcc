/*
 * Puts the text of a page's write_text call on the desktop clipboard. The argument is checked
 * first; the GTK work and its reply then go through answer_on_main.
 */
#include "platform/plugins/clipboard_plugin.hpp"

#include <gtk/gtk.h>

#include "platform/gtk/plugin_support.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {

bool ClipboardPlugin::invoke(AppHandle&, PluginCall& call) {
  if (call.command != "write_text") return false;
  auto text = required_arg<std::string>("clipboard-manager", call, "text");
  // A bad argument still counts as handled: the page gets the error and the result is true. False
  // is kept for other commands.
  if (!text) return call.respond(tl::unexpected(text.error())), true;
  answer_on_main(call, [text = std::move(*text)]() -> Result<nlohmann::json> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return Err("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Hands the text to a clipboard manager, if one runs, so it outlives us.
    gtk_clipboard_store(clipboard);
    return nullptr;
  });
  return true;
}

}  // namespace varnox::platform
