#pragma once
// The built-in application context: identity, windows, embedded interface,
// permissions and the run-time settings handed to pages.
#include "platform/application.hpp"
#include "platform/result.hpp"

namespace varnox::app {

inline constexpr const char* kIdentifier = "cloud.quorlet.varnox";
inline constexpr const char* kProductName = "Varnox";
inline constexpr const char* kVersion = "1.4.43";
inline constexpr const char* kMainWindowLabel = "main";

Result<platform::AppConfig> build_app_context();

}  // namespace varnox::app
