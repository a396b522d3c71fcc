#pragma once
// Reading a command's arguments out of the JSON object that the page sent.
// Each parameter is read under its key; errors name the key and the command:
//   invalid args `port` for command `prestart_check`: invalid value: integer `70000`, expected u16
// An argument object of null counts as an empty object; any other non-object
// is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/proxy_mode.hpp"
#include "platform/result.hpp"

namespace varnox::lib {

// Text: a JSON string, present and not null.
Result<std::string> required_text(const nlohmann::json& args, std::string_view command, std::string_view key);

// Texts: a JSON array of strings, present and not null.
Result<std::vector<std::string>> required_texts(const nlohmann::json& args, std::string_view command,
                                                std::string_view key);

// Count: a non-negative integer, present and not null.
Result<std::uint64_t> required_count(const nlohmann::json& args, std::string_view command, std::string_view key);

// Flag: JSON true or false, present and not null.
Result<bool> required_flag(const nlohmann::json& args, std::string_view command, std::string_view key);

// Port: absent or null gives nullopt; otherwise an integer from 0 to 65535.
Result<std::optional<std::uint16_t>> optional_port(const nlohmann::json& args, std::string_view command,
                                                   std::string_view key);

// Optional text (the window theme): a JSON string, null or absent.
Result<std::optional<std::string>> optional_text(const nlohmann::json& args, std::string_view command,
                                                 std::string_view key);

// ProxyMode: the exact variant name, "SystemProxy", "ManualProxy" or "TunProxy".
Result<engine::ProxyMode> required_proxy_mode(const nlohmann::json& args, std::string_view command,
                                              std::string_view key);

// How a JSON reader names a value in a type mismatch: `string "7890"`,
// `integer `70000``, `floating point `1.5``, `boolean `true``, `null`,
// `sequence`, `map`.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace varnox::lib
