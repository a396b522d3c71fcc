/*
 * Writes a JSON tree as compact text, copying members that are already JSON text byte for byte.
 * raw_json() wraps such text in a binary value marked by its subtype, raw_json_text() recognises
 * the mark, and dump_with_raw() walks the tree through append().
 */
#include "platform/raw_json.hpp"

namespace varnox::platform {
namespace {

using Json = nlohmann::ordered_json;

bool contains_raw(const Json& value) {
  if (value.is_binary()) return raw_json_text(value).has_value();
  if (!value.is_structured()) return false;
  for (const auto& item : value) {
    if (contains_raw(item)) return true;
  }
  return false;
}

// Only containers with a raw value somewhere below are written by hand; other subtrees go to the
// library whole. An object with raw "[1, 2]" under "a" and 3 under "b" becomes {"a":[1, 2],"b":3},
// the inner space kept.
void append(std::string& out, const Json& value) {
  if (auto raw = raw_json_text(value)) {
    out.append(*raw);
    return;
  }
  if (!contains_raw(value)) {
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      // Dumping the key as a JSON string adds its quotes and escapes.
      out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out.push_back(':');
      append(out, it.value());
    }
    out.push_back('}');
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : value) {
    if (!first) out.push_back(',');
    first = false;
    append(out, item);
  }
  out.push_back(']');
}

}  // namespace

Json raw_json(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}

std::optional<std::string_view> raw_json_text(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawJsonSubtype) return std::nullopt;
  // The view points into `value` and is valid only while that value lives unchanged.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string dump_with_raw(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace varnox::platform
