// Build tool: renders the application's icon at one of the installed sizes.
//   varnox-icon-scale <input.svg|input.png> <size> <output.png>
// An SVG is drawn at the size itself (gdk-pixbuf's SVG loader, librsvg), so
// small and large icons stay sharp; a bitmap is scaled.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <input.svg|input.png> <size> <output.png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0) {
    std::fprintf(stderr, "bad size: %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* drawn = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, TRUE, &error);
  if (!drawn) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], error ? error->message : "unknown");
    return 1;
  }
  // A source that is not square comes back smaller on one side: the theme
  // wants exactly size x size.
  GdkPixbuf* out = drawn;
  if (gdk_pixbuf_get_width(drawn) != size || gdk_pixbuf_get_height(drawn) != size) {
    out = gdk_pixbuf_scale_simple(drawn, size, size, GDK_INTERP_HYPER);
    g_object_unref(drawn);
  }
  const gboolean saved = gdk_pixbuf_save(out, argv[3], "png", &error, nullptr);
  g_object_unref(out);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[3], error ? error->message : "unknown");
    return 1;
  }
  return 0;
}
