#pragma once
// The subscription body as the interface receives it: compact JSON whose
// objects have their members sorted by key (byte order), a key repeated in
// one object keeping its last value. The text is exactly what parsing the
// body into nlohmann::json and dumping it gives, without building that tree:
// a 5 MB subscription is parsed by simdjson and written straight out.
#include <optional>
#include <string>
#include <string_view>

namespace varnox::commands {

// Nothing when the body is not JSON (UTF-8), or nests arrays and objects
// deeper than platform::kMaxJsonDepth.
std::optional<std::string> sorted_compact_json(std::string_view body);

}  // namespace varnox::commands
