// Build tool: scales the bundle's icon to one of the installed sizes.
//   varnox-icon-scale <input.png> <size> <output.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <input.png> <size> <output.png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  GError* error = nullptr;
  GdkPixbuf* source = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!source || size <= 0) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], error ? error->message : "bad size");
    return 1;
  }
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
  const gboolean saved = gdk_pixbuf_save(scaled, argv[3], "png", &error, nullptr);
  g_object_unref(scaled);
  g_object_unref(source);
  if (!saved) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[3], error ? error->message : "unknown");
    return 1;
  }
  return 0;
}
