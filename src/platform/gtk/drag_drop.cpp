/*
 * Turns GTK's drag signals on a webview into page events when the drag offers URIs, and leaves
 * other drags to WebKit. Motion and drop each ask for the URI list, which arrives later in
 * on_data; the DragState attached to the widget remembers which of them is waiting and where the
 * pointer was. A first motion thus becomes "enter", further ones "over", and a drop grants its
 * files before the page hears of it.
 */
#include "platform/gtk/drag_drop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/granted_files.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/gtk/test_drivers.hpp"
#include "platform/gtk/window_manager.hpp"

namespace varnox::platform {
namespace {

// Per webview. GTK sends "drag-leave" right before "drag-drop", so a leave is
// only reported when no drop follows within the same main-loop turn.
struct DragState {
  // Both requests are answered by the same signal, so this tells on_data what the data is for.
  // Nothing means that the handlers here did not ask for it.
  enum class Waiting { Nothing, Enter, Drop };
  bool inside = false;
  Waiting waiting = Waiting::Nothing;
  guint leave_source = 0;
  int x = 0, y = 0;
  // The idle callback holds a bare widget pointer, so it must not outlive the state and its
  // webview.
  ~DragState() {
    if (leave_source) g_source_remove(leave_source);
  }
};

DragState* state_of(GtkWidget* widget) {
  return static_cast<DragState*>(g_object_get_data(G_OBJECT(widget), "varnox-drag-state"));
}

nlohmann::json position(int x, int y) { return {{"x", x}, {"y", y}}; }

void send(GtkWidget* widget, const char* type, const std::vector<std::string>* paths, int x, int y) {
  nlohmann::json payload = {{"type", type}};
  if (paths) payload["paths"] = *paths;
  payload["position"] = position(x, y);
  deliver_event(WEBKIT_WEB_VIEW(widget), kDragDropEvent, payload);
}

std::vector<std::string> uris_of(GtkSelectionData* data) {
  std::vector<std::string> uris;
  gchar** list = gtk_selection_data_get_uris(data);
  if (!list) return uris;
  for (gchar** it = list; *it; ++it) uris.emplace_back(*it);
  g_strfreev(list);
  return uris;
}

void request_uris(GtkWidget* widget, GdkDragContext* context, guint time) {
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

// Compares only the offered target types with GTK's URI targets; no data is transferred.
bool carries_uris(GtkWidget* widget, GdkDragContext* context) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(list, 0);
  const bool found = gtk_drag_dest_find_target(widget, context, list) != GDK_NONE;
  gtk_target_list_unref(list);
  return found;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) noexcept {
  auto* state = state_of(widget);
  if (!carries_uris(widget, context)) return FALSE;  // text and the like: WebKit's own handling
  // The pointer is back before the idle callback ran, so the pending leave is void.
  if (state->leave_source) {
    g_source_remove(state->leave_source);
    state->leave_source = 0;
  }
  state->x = x;
  state->y = y;
  if (!state->inside) {
    state->inside = true;
    // The paths are not known yet; on_data sends "enter" once they arrive. Later motions report
    // "over" with a position but no paths.
    state->waiting = DragState::Waiting::Enter;
    request_uris(widget, context, time);
  } else {
    send(widget, "over", nullptr, x, y);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean report_leave(gpointer data) noexcept {
  auto* widget = static_cast<GtkWidget*>(data);
  auto* state = state_of(widget);
  // Cleared first because this source ends when the function returns, and nobody may remove it
  // again. The position sent is the last one seen, as a leave carries none.
  state->leave_source = 0;
  if (state->inside) {
    state->inside = false;
    state->waiting = DragState::Waiting::Nothing;
    send(widget, "leave", nullptr, state->x, state->y);
  }
  return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) noexcept {
  auto* state = state_of(widget);
  if (!state->inside || state->leave_source) return;
  // Put off to an idle callback: if on_drop follows, it removes the source and the page sees a
  // drop without a leave before it.
  state->leave_source = g_idle_add(report_leave, widget);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) noexcept {
  auto* state = state_of(widget);
  if (!carries_uris(widget, context)) return FALSE;
  if (state->leave_source) {
    g_source_remove(state->leave_source);
    state->leave_source = 0;
  }
  state->x = x;
  state->y = y;
  state->waiting = DragState::Waiting::Drop;
  request_uris(widget, context, time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer) noexcept {
  auto* state = state_of(widget);
  const auto waiting = state->waiting;
  // The signal goes on to WebKit's own handler untouched. For our own requests it is stopped on
  // the next line, so WebKit does not handle the same data as well.
  if (waiting == DragState::Waiting::Nothing) return;  // not ours
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  state->waiting = DragState::Waiting::Nothing;
  const auto uris = uris_of(data);
  if (waiting == DragState::Waiting::Enter) {
    const auto paths = paths_of_uri_list(uris);
    send(widget, "enter", &paths, state->x, state->y);
    return;
  }
  // Cleared so that the next drag starts with "enter" again.
  state->inside = false;
  deliver_drop(WEBKIT_WEB_VIEW(widget), uris, state->x, state->y);
  // Reports success but does not ask the source to delete its data, so the dragged files stay
  // where they were.
  gtk_drag_finish(context, TRUE, FALSE, time);
}

void free_state(gpointer data) noexcept { delete static_cast<DragState*>(data); }


}  // namespace

// URIs that do not name a local file are left out, so there may be fewer paths than URIs. Escapes
// are decoded: "a%20b" becomes "a b".
std::vector<std::string> paths_of_uri_list(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    GCharPtr path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (path) paths.emplace_back(path.get());
  }
  return paths;
}

void deliver_drop(WebKitWebView* view, const std::vector<std::string>& uris, int x, int y) {
  const auto paths = paths_of_uri_list(uris);
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  grant_files(files);
  send(GTK_WIDGET(view), "drop", &paths, x, y);
}

void attach_drag_drop(WebKitWebView* view, WindowManager*) {
#ifdef VARNOX_ENABLE_TEST_CONTROL
  add_drop_test_driver();
#endif
  // The webview owns the state and frees it through free_state. It is attached before the signals
  // are connected because the handlers use it without a null check.
  g_object_set_data_full(G_OBJECT(view), "varnox-drag-state", new DragState, free_state);
  // Connected before WebKit's class handlers run (they are RUN_LAST), so a
  // file drop never turns into a navigation to the file.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), nullptr);
}

}  // namespace varnox::platform
