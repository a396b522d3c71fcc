#pragma once
// A text shown inside a message as a quoted literal: double quotes around it,
// with quotes, backslashes and control characters escaped (\" \\ \n \t \r \0,
// other controls as \u{1b}). Single quotes and printable text stay as they are.
#include <string>
#include <string_view>

namespace varnox::platform {

std::string debug_quoted(std::string_view text);

}  // namespace varnox::platform
