#pragma once
// The built-in application context: identity, windows, embedded interface,
// permissions and the run-time settings handed to pages.
#include "platform/application.hpp"
#include "platform/result.hpp"

namespace varnox::app {

Result<platform::AppConfig> build_app_context();

}  // namespace varnox::app
