#pragma once
// The indicator library, loaded at run time (libayatana-appindicator3, or
// libappindicator3 where only that one is installed), so the program starts
// and runs without it: the tray is then unavailable, nothing else.
#include <string>

typedef struct _GtkMenu GtkMenu;
typedef struct _GObject GObject;

namespace varnox::platform {

struct AppIndicatorApi {
  std::string library;  // the file that was loaded
  GObject* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(GObject*, int status) = nullptr;
  void (*set_menu)(GObject*, GtkMenu*) = nullptr;
  void (*set_icon_full)(GObject*, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(GObject*, const char* path) = nullptr;
  void (*set_title)(GObject*, const char* title) = nullptr;
  void (*set_label)(GObject*, const char* label, const char* guide) = nullptr;
};

inline constexpr int kIndicatorCategoryApplicationStatus = 0;
inline constexpr int kIndicatorStatusPassive = 0;
inline constexpr int kIndicatorStatusActive = 1;

// The loaded library, or null when neither can be loaded (logged once).
const AppIndicatorApi* appindicator();

}  // namespace varnox::platform
