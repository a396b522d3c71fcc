#pragma once
// The few toolkit calls the entry point makes before the application exists.
#include <string_view>

#include "platform/result.hpp"

namespace varnox::platform {

// Initialises GTK; false without a display (the caller decides what follows).
bool init_toolkit(int* argc, char*** argv) noexcept;

// Loads a CSS text into a provider on the default screen at `priority`.
// A parse error is ignored; fails with "no default screen" without one.
VoidResult install_screen_style(std::string_view css, unsigned priority);

}  // namespace varnox::platform
