/*
 * Measures bracket nesting in one pass without recursion or allocation, so that overly deep text
 * is turned away before the JSON parser builds a tree from it.
 */
#include "platform/json_depth.hpp"

#include <cstring>

namespace varnox::platform {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: to the next quote that no backslash escapes.
      while (p < end) {
        const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!hit) return deepest;  // unterminated: invalid anyway
        const char* quote = static_cast<const char*>(hit);
        std::size_t backslashes = 0;
        // An even run of backslashes is only escaped backslashes, so the quote closes the string;
        // an odd run escapes the quote. Thus \" goes on and \\" ends. The count stops at `p`,
        // never reaching back before the string.
        for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
        p = quote + 1;
        if (backslashes % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest >= stop_after) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json parse_json_bounded(std::string_view text) {
  if (!json_depth_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace varnox::platform
