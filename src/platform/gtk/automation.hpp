#pragma once
// WebDriver automation of the application's own windows, for the end-to-end
// suite: WebKitWebDriver starts the program with "--automation" and drives
// the main window's view through WebKit's automation session. Only builds
// with the test control (VARNOX_ENABLE_TEST_CONTROL) honour the flag; a
// release build ignores it and never allows automation.
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace varnox::platform {

class WindowManager;

inline constexpr const char* kAutomationArg = "--automation";

// Whether this start asks for automation and the build allows it.
bool automation_requested(int argc, char** argv);

// Allows automation on the context and answers each automation session:
// the application's name and version, and the main window's view as the
// browsing context the session drives. The windows' views must be created
// controlled by automation (WindowManager::set_controlled_by_automation).
void allow_automation(WebKitWebContext* context, WindowManager& windows, const std::string& name,
                      const std::string& version, const std::string& main_label);

}  // namespace varnox::platform
