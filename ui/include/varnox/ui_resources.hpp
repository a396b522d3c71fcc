#pragma once
// The web interface compiled into the executable as a GResource. Every file
// of the built interface lies under kUiResourcePrefix, e.g.
// "/cloud/quorlet/varnox/ui/index.html". Calling varnox_ui_get_resource()
// also guarantees the resource's object file is linked, and with it the
// constructor that registers the resource for g_resources_lookup_data().
#include <gio/gio.h>

extern "C" GResource* varnox_ui_get_resource(void);

namespace varnox::ui {

inline constexpr const char* kUiResourcePrefix = "/cloud/quorlet/varnox/ui/";

}  // namespace varnox::ui
