#pragma once
// Answers that carry JSON text already written, such as a subscription body
// of several megabytes: parsing it into a tree only to dump it again would
// cost more than the download. Such a member travels as a binary value with
// kRawJsonSubtype and is written out verbatim by dump_with_raw(), which the
// bridge uses for every answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnox::platform {

inline constexpr std::uint8_t kRawJsonSubtype = 0x4A;

// `text` must be one complete JSON value (it is not checked here).
nlohmann::ordered_json raw_json(std::string_view text);

// The text of a raw_json() value; nothing for any other value.
std::optional<std::string_view> raw_json_text(const nlohmann::ordered_json& value);

// Compact JSON of `value` with raw members written verbatim; invalid UTF-8
// elsewhere is replaced, never an error.
std::string dump_with_raw(const nlohmann::ordered_json& value);

}  // namespace varnox::platform
