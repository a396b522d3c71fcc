/*
 * Turns the JSON arguments of a command into typed values, or into an error text naming the key
 * and the command. Each reader first looks the key up, then checks the JSON type, and only then
 * converts, so the conversions do not throw on a wrong type. Required readers share a lookup that
 * refuses an absent key; optional ones treat absent and null alike. A wrong type is reported as
 * "invalid type", a number out of range as "invalid value".
 */
#include "lib/args.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/debug_text.hpp"

namespace varnox::lib {
namespace {

tl::unexpected<std::string> invalid(std::string_view command, std::string_view key, std::string_view description) {
  return Errf("invalid args `{}` for command `{}`: {}", key, command, description);
}

// Describes the offending value as well: the number 5 where text is due gives "invalid type:
// integer `5`, expected a string".
tl::unexpected<std::string> invalid_type(std::string_view command, std::string_view key, const nlohmann::json& value,
                                         std::string_view expected) {
  return invalid(command, key, fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// The value under `key`, or nullptr when the key is absent. A non-object
// argument value is an error of its own.
Result<const nlohmann::json*> lookup(const nlohmann::json& args, std::string_view command, std::string_view key) {
  // Null arguments behave like an empty object: optional readers get nothing, required ones report
  // a missing key.
  if (args.is_null()) return nullptr;
  if (!args.is_object())
    return invalid(command, key, fmt::format("invalid type: {}, expected a map of arguments", describe_json_value(args)));
  const auto it = args.find(key);
  // The pointer refers into `args`, so it is valid only while that object lives unchanged.
  return it == args.end() ? nullptr : &*it;
}

// A required argument: present (null is present, and then a type error).
Result<const nlohmann::json*> lookup_required(const nlohmann::json& args, std::string_view command,
                                              std::string_view key) {
  auto value = lookup(args, command, key);
  // This compares the pointer, not the JSON value. An explicit null has a non-null pointer, passes
  // here and fails the caller's type check as "invalid type: null".
  if (value && *value == nullptr)
    return invalid(command, key, fmt::format("command {} missing required key {}", command, key));
  return value;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    // Both integer kinds are printed through dump, which writes negative and large unsigned
    // numbers alike without a conversion.
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return "string " + platform::debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "value";
}

Result<std::string> required_text(const nlohmann::json& args, std::string_view command, std::string_view key) {
  auto value = lookup_required(args, command, key);
  if (!value) return tl::unexpected(value.error());
  if (!(*value)->is_string()) return invalid_type(command, key, **value, "a string");
  return (*value)->get<std::string>();
}

Result<std::vector<std::string>> required_texts(const nlohmann::json& args, std::string_view command,
                                                std::string_view key) {
  auto value = lookup_required(args, command, key);
  if (!value) return tl::unexpected(value.error());
  if (!(*value)->is_array()) return invalid_type(command, key, **value, "a sequence");
  std::vector<std::string> texts;
  texts.reserve((*value)->size());
  for (const auto& item : **value) {
    // One wrong element refuses the whole list; the error describes that element but not its
    // position.
    if (!item.is_string()) return invalid_type(command, key, item, "a string");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Result<std::uint64_t> required_count(const nlohmann::json& args, std::string_view command, std::string_view key) {
  auto value = lookup_required(args, command, key);
  if (!value) return tl::unexpected(value.error());
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // numbers. The parser stores non-negative integers as unsigned, so 5 returns here, -1 falls to
  // the range error below, and 5.0 is a float and ends as a type error.
  if ((*value)->is_number_unsigned()) return (*value)->get<std::uint64_t>();
  if ((*value)->is_number_integer())
    return invalid(command, key, fmt::format("invalid value: integer `{}`, expected u64", (*value)->get<std::int64_t>()));
  return invalid_type(command, key, **value, "u64");
}

Result<bool> required_flag(const nlohmann::json& args, std::string_view command, std::string_view key) {
  auto value = lookup_required(args, command, key);
  if (!value) return tl::unexpected(value.error());
  if (!(*value)->is_boolean()) return invalid_type(command, key, **value, "a boolean");
  return (*value)->get<bool>();
}

Result<std::optional<std::uint16_t>> optional_port(const nlohmann::json& args, std::string_view command,
                                                   std::string_view key) {
  auto value = lookup(args, command, key);
  if (!value) return tl::unexpected(value.error());
  const nlohmann::json* port = *value;
  // Two different cases: the pointer is null when the key is absent, the JSON value is null when
  // it was sent as such.
  if (port == nullptr || port->is_null()) return std::nullopt;
  if (port->is_number_unsigned()) {
    const auto number = port->get<std::uint64_t>();
    // The range is checked before narrowing; a bare cast would turn 70000 into 4464 and accept the
    // wrong port. 0 passes, so callers must expect it.
    if (number > std::numeric_limits<std::uint16_t>::max())
      return invalid(command, key, fmt::format("invalid value: integer `{}`, expected u16", number));
    return static_cast<std::uint16_t>(number);
  }
  if (port->is_number_integer())  // only negative numbers are stored signed
    return invalid(command, key, fmt::format("invalid value: integer `{}`, expected u16", port->get<std::int64_t>()));
  return invalid_type(command, key, *port, "u16");
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& args, std::string_view command,
                                                 std::string_view key) {
  auto value = lookup(args, command, key);
  if (!value) return tl::unexpected(value.error());
  const nlohmann::json* text = *value;
  if (text == nullptr || text->is_null()) return std::nullopt;
  if (!text->is_string()) return invalid_type(command, key, *text, "a string");
  return text->get<std::string>();
}

Result<engine::ProxyMode> required_proxy_mode(const nlohmann::json& args, std::string_view command,
                                              std::string_view key) {
  constexpr std::string_view kExpected = "`SystemProxy`, `ManualProxy`, `TunProxy`";
  auto value = lookup_required(args, command, key);
  if (!value) return tl::unexpected(value.error());
  const nlohmann::json& mode = **value;
  // Text of the wrong spelling and a value that is no text get different errors: "tunproxy" is an
  // unknown variant, while 1 is an invalid type. Both list the accepted names.
  if (!mode.is_string()) return invalid_type(command, key, mode, fmt::format("one of {}", kExpected));
  const auto& name = mode.get_ref<const std::string&>();
  if (auto parsed = engine::parse_proxy_mode(name)) return *parsed;
  return invalid(command, key, fmt::format("unknown variant `{}`, expected one of {}", name, kExpected));
}

}  // namespace varnox::lib
