#pragma once
// A text shown inside a message as a quoted literal: double quotes around it,
// with quotes, backslashes and control characters escaped (\" \\ \n \t \r \0,
// other controls as \u{1b}). Single quotes and printable text stay as they are.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnox::platform {

std::string debug_quoted(std::string_view text);

// An optional value in a log line: Some(<value>) or None, the value as fmt
// writes it.
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace varnox::platform
