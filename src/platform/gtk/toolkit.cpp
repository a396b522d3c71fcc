/*
 * Starts GTK and adds application-wide CSS to the default screen. init_toolkit comes first, as it
 * opens the display that install_screen_style then looks up, and both report failure to the
 * caller.
 */
#include "platform/toolkit.hpp"

#include <gtk/gtk.h>

#include "platform/gtk/gobject_ptr.hpp"

namespace varnox::platform {

bool init_toolkit(int* argc, char*** argv) noexcept { return gtk_init_check(argc, argv) != FALSE; }

VoidResult install_screen_style(std::string_view css, unsigned priority) {
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.data(), static_cast<gssize>(css.size()), nullptr);
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return Err("no default screen");
  // The screen takes its own reference to the provider, so the style outlives the local pointer.
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()), priority);
  return {};
}

}  // namespace varnox::platform
