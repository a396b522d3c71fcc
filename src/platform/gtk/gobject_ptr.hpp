/*
 * Pairs std::unique_ptr with the GLib release call each kind of pointer needs, so early returns
 * give the resource back too.
 */
#pragma once
// RAII for GObject and other GLib-managed pointers.
#include <glib-object.h>

#include <memory>

namespace varnox::platform {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};
// The pointer adopts a reference its holder already owns and adds none, so a borrowed object needs
// g_object_ref first.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer data) const noexcept { g_free(data); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorFree {
  void operator()(GError* error) const noexcept {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const noexcept {
    if (bytes) g_bytes_unref(bytes);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

}  // namespace varnox::platform
