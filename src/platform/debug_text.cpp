/*
 * Turns arbitrary bytes into a quoted literal in a single pass, escaping control characters and
 * copying the rest unchanged, without checking that the text is valid UTF-8.
 */
#include "platform/debug_text.hpp"

#include <fmt/format.h>

namespace varnox::platform {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // Zero at the end of the text, so a lone final 0xc2 is copied as it stands.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // The C1 control characters U+0080..U+009F, two bytes in UTF-8.
      out += fmt::format("\\u{{{:x}}}", next);
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

}  // namespace varnox::platform
