#pragma once
// Files dragged onto a window: the page hears "varnox://drag-drop" with
// {type: "enter"|"over"|"drop"|"leave", paths, position}; dropped files are
// granted (granted_files.hpp) first so the page may read them.
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace varnox::platform {

class WindowManager;

inline constexpr const char* kDragDropEvent = "varnox://drag-drop";

// Takes over file drops on the webview (instead of WebKit navigating to them).
void attach_drag_drop(WebKitWebView* view, WindowManager* windows);

// The local paths of a text/uri-list's file URIs; other URIs are left out.
std::vector<std::string> paths_of_uri_list(const std::vector<std::string>& uris);

// A completed drop of `uris` at (x, y) on the webview; main thread.
void deliver_drop(WebKitWebView* view, const std::vector<std::string>& uris, int x, int y);

}  // namespace varnox::platform
