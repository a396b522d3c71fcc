#pragma once
// JSON from outside the process (subscriptions, the update manifest, the
// page's messages, files a user or another program may have written) is
// refused when it nests arrays and objects deeper than a fixed bound.
// Parsing may be iterative, but writing, copying and comparing a tree
// recurse once per level: a few hundred kilobytes of brackets would run the
// stack out. No configuration we read comes near the bound.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnox::platform {

inline constexpr std::size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in `text` ("[1]" is 1, "1" is 0),
// counting no further than `stop_after`. Brackets inside strings do not
// count; the text need not be valid JSON.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after = kMaxJsonDepth + 1);

inline bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth) {
  return json_nesting_depth(text, limit + 1) <= limit;
}

// nlohmann's parse without exceptions, except that text nested deeper than
// kMaxJsonDepth gives the discarded value as invalid text does.
nlohmann::json parse_json_bounded(std::string_view text);

}  // namespace varnox::platform
