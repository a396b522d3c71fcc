#include "commands/config_fetch_json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json_depth.hpp"

namespace varnox::commands {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// A case the fast writer leaves to nlohmann, so that the bytes stay its own.
struct Ambiguous {};

// nlohmann's string escaping (ensure_ascii off): the two-character forms for
// \b \f \n \r \t, \u00xx for the other controls, everything else as is.
void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(copied, i - copied));
    copied = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\u{:04x}", c); break;
    }
  }
  out.append(text.substr(copied));
  out.push_back('"');
}

void write_value(std::string& out, element value);

void write_object(std::string& out, simdjson::dom::object object) {
  std::vector<std::pair<std::string_view, element>> members;
  members.reserve(object.size());
  for (auto field : object) members.emplace_back(field.key, field.value);
  // Equal keys stay in document order, so the last of them is the one kept.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    if (!first) out.push_back(',');
    first = false;
    write_string(out, members[i].first);
    out.push_back(':');
    write_value(out, members[i].second);
  }
  out.push_back('}');
}

void write_value(std::string& out, element value) {
  switch (value.type()) {
    case element_type::OBJECT:
      write_object(out, value.get_object().value_unsafe());
      return;
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      // A named copy: the temporary result that value_unsafe() refers into
      // would be gone before the loop starts.
      const simdjson::dom::array items = value.get_array().value_unsafe();
      for (element item : items) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case element_type::STRING:
      write_string(out, value.get_string().value_unsafe());
      return;
    case element_type::INT64:
      fmt::format_to(std::back_inserter(out), "{}", value.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      fmt::format_to(std::back_inserter(out), "{}", value.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE: {
      const double d = value.get_double().value_unsafe();
      // "-0" is an integer 0 to nlohmann but -0.0 here; the text is not at
      // hand to tell it from "-0.0".
      if (d == 0.0 && std::signbit(d)) throw Ambiguous{};
      // Doubles are few in a subscription; nlohmann writes them its own way.
      out += nlohmann::json(d).dump();
      return;
    }
    case element_type::BOOL:
      out += value.get_bool().value_unsafe() ? "true" : "false";
      return;
    case element_type::NULL_VALUE:
      out += "null";
      return;
  }
}

std::optional<std::string> through_nlohmann(std::string_view body) {
  // nlohmann's parse has no depth bound of its own, and its writer recurses
  // once per level.
  auto parsed = platform::parse_json_bounded(body);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed.dump();
}

}  // namespace

std::optional<std::string> sorted_compact_json(std::string_view body) {
  // Our own count decides the bound on both paths: simdjson counts an empty
  // innermost container one level less than one that holds a value, so its
  // limit alone let one level more through. Its limit stays as a backstop for
  // the writer below, which recurses once per level.
  if (!platform::json_depth_within(body)) return std::nullopt;
  // A parser of its own: its buffers go with it rather than staying with a
  // pool thread for the life of the process.
  simdjson::dom::parser parser;
  if (parser.allocate(std::max<std::size_t>(body.size(), 64), platform::kMaxJsonDepth + 1) != simdjson::SUCCESS)
    return through_nlohmann(body);
  element root;
  if (const auto error = parser.parse(body.data(), body.size()).get(root); error != simdjson::SUCCESS) {
    if (error == simdjson::DEPTH_ERROR) return std::nullopt;
    // What simdjson refuses (a byte-order mark, numbers beyond 64 bits) nlohmann
    // may still take; its answer is the reference.
    return through_nlohmann(body);
  }
  std::string out;
  out.reserve(body.size());
  try {
    write_value(out, root);
  } catch (const Ambiguous&) {
    return through_nlohmann(body);
  }
  return out;
}

}  // namespace varnox::commands
