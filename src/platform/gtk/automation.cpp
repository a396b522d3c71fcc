#include "platform/gtk/automation.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "platform/gtk/window_manager.hpp"
#include "platform/log.hpp"

namespace varnox::platform {
namespace {

constexpr std::string_view kTarget = "varnox::platform::automation";

struct Automation {
  WindowManager* windows;
  std::string name;
  std::string version;
  std::string main_label;
};

// The session's first browsing context is the main window; WebKit asks again
// for each new window or tab the client opens, which this application does
// not have, so every request gets the main window's view.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer user_data) noexcept {
  auto* automation = static_cast<Automation*>(user_data);
  auto entry = automation->windows->entry(automation->main_label);
  if (!entry) {
    log::error(kTarget, "automation asked for a view, but there is no window `{}`", automation->main_label);
    return nullptr;
  }
  return entry->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) noexcept {
  auto* automation = static_cast<Automation*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, automation->name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(automation->version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), automation);
  log::info(kTarget, "automation session {} started", webkit_automation_session_get_id(session));
}

}  // namespace

bool automation_requested(int argc, char** argv) {
#ifdef VARNOX_ENABLE_TEST_CONTROL
  for (int i = 1; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], kAutomationArg) == 0) return true;
#else
  (void)argc;
  (void)argv;
#endif
  return false;
}

void allow_automation(WebKitWebContext* context, WindowManager& windows, const std::string& name,
                      const std::string& version, const std::string& main_label) {
  // Lives as long as the context, which lives as long as the process.
  auto* automation = new Automation{&windows, name, version, main_label};
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started), automation,
                        [](gpointer data, GClosure*) { delete static_cast<Automation*>(data); }, GConnectFlags(0));
}

}  // namespace varnox::platform
