/*
 * Turns a configuration file into a Config in one pass: the text is parsed as JSON, each section
 * of interest is copied into a local Config, and that object replaces the caller's only once
 * nothing has failed. Sections that are absent or not of the expected JSON kind are mostly
 * skipped, leaving the defaults in place. Values the core would refuse, such as an unknown
 * outbound type, raise exceptions instead. These all end in the single handler of load_config,
 * which turns them into an error text and a false return.
 */
#include "config.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace fake_core {

using nlohmann::json;

std::optional<Endpoint> parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  try {
    int port = std::stoi(text.substr(colon + 1));
    // Checked while still an int, because the cast below would wrap silently: 65536 would become
    // port 0.
    if (port < 0 || port > 65535) return std::nullopt;
    return Endpoint{host, static_cast<std::uint16_t>(port)};
  } catch (...) {
    // std::stoi throws when no number can be read or it does not fit an int, so "host:" and
    // "host:abc" end here.
    return std::nullopt;
  }
}

namespace {

// The outbound types the real core decodes (those of its default registry);
// any other type makes it refuse the configuration, as this one does.
const std::vector<std::string> kOutboundTypes = {
    "direct", "block", "dns", "selector", "urltest", "socks", "http", "shadowsocks", "vmess", "trojan",
    "naive", "wireguard", "hysteria", "tor", "ssh", "shadowtls", "vless", "tuic", "hysteria2", "anytls",
    "shadowsocksr"};

// What the real core's JSON decoder calls the kind of a value it cannot take.
std::string go_kind(const json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  // Only numbers are expected to get this far; null also would, but check_outbound lets a null
  // port pass before asking for a kind.
  return "number";
}

// The decoding errors the real core reports for an outbound, in its wording:
// an unknown type, and a port that is not a number from 0 to 65535.
void check_outbound(const json& ob, std::size_t index) {
  const std::string at = "outbounds[" + std::to_string(index) + "]";
  auto type = ob.find("type");
  // A missing type is accepted here and later read as "direct"; only text that is not in the list
  // is refused.
  if (type != ob.end() && type->is_string() &&
      std::find(kOutboundTypes.begin(), kOutboundTypes.end(), type->get<std::string>()) == kOutboundTypes.end())
    throw std::runtime_error(at + ": unknown outbound type: " + type->get<std::string>());
  auto port = ob.find("server_port");
  // The parser stores non-negative integers as unsigned, so this one test turns away -1, 80.5 and
  // "80" as well as 70000. The kind is tested before get, which would throw its own, differently
  // worded error on text.
  if (port != ob.end() && !(port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) && !port->is_null())
    throw std::runtime_error(at + ".server_port: json: cannot unmarshal " + go_kind(*port) + " into Go value of type uint16");
}

// A value of the wrong kind counts as absent and yields the fallback, whereas json::value throws
// on it. Calling this on something that is not an object is also fine, as find then returns end().
std::string str(const json& j, const char* key, std::string fallback = {}) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void read_knobs(const json& t, TestKnobs& k) {
  // Knobs that are not an object are ignored, but a knob of the wrong type inside one throws and
  // so fails the whole load.
  if (!t.is_object()) return;
  if (t.contains("crash_after_ms")) k.crash_after_ms = t["crash_after_ms"].get<int>();
  k.exit_code = t.value("exit_code", 1);
  if (t.contains("crash_signal")) k.crash_signal = t["crash_signal"].get<int>();
  k.ignore_sigterm = t.value("ignore_sigterm", false);
  k.bind_delay_ms = t.value("bind_delay_ms", 0);
  k.rebind_delay_ms = t.value("rebind_delay_ms", 0);
  k.never_bind = t.value("never_bind", false);
  k.flood_bytes = t.value("flood_bytes", std::uint64_t{0});
  k.stderr_lines = t.value("stderr_lines", std::vector<std::string>{});
  k.stdout_lines = t.value("stdout_lines", std::vector<std::string>{});
  k.last_words = t.value("last_words", std::vector<std::string>{});
  k.state_file = t.value("state_file", std::string{});
  // A piece is text, or an array of byte values (to cut a character in two).
  if (auto pieces = t.find("log_push_pieces"); pieces != t.end() && pieces->is_array()) {
    for (const auto& piece : *pieces) {
      if (piece.is_string()) {
        k.log_push_pieces.push_back(piece.get<std::string>());
      } else if (piece.is_array()) {
        std::string bytes;
        // Byte values above 127 keep their bit pattern: [195] yields the single byte 0xC3, the
        // first half of a two-byte UTF-8 character.
        for (const auto& b : piece) bytes.push_back(static_cast<char>(b.get<int>()));
        k.log_push_pieces.push_back(std::move(bytes));
      }
    }
  }
  k.log_push_lines = t.value("log_push_lines", std::vector<std::string>{});
  k.log_push_interval_ms = t.value("log_push_interval_ms", 0);
  // At least one entry per chunk, since an empty batch would never advance through the lines and
  // would be sent as a zero-length chunk, which ends a chunked body.
  k.log_push_batch = std::max(1, t.value("log_push_batch", 1));
  k.log_push_repeat = t.value("log_push_repeat", 1);
}

}  // namespace

// On failure `out` is left untouched, so a caller reloading a bad file still holds its previous
// configuration, and `error` holds the reason.
bool load_config(const std::string& path, Config& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "read config at " + path + ": open " + path + ": no such file or directory";
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    json root = json::parse(buffer.str(), nullptr, true, /*ignore_comments=*/true);
    if (!root.is_object()) throw std::runtime_error("configuration is not an object");
    Config c;
    if (auto it = root.find("log"); it != root.end() && it->is_object()) c.log_disabled = it->value("disabled", false);
    if (auto it = root.find("inbounds"); it != root.end() && it->is_array()) {
      for (const auto& in_ : *it) {
        std::string type = str(in_, "type");
        // The first inbound of each kind wins; later ones are ignored without an error.
        if (type == "mixed" && !c.mixed) {
          Endpoint e{str(in_, "listen", "127.0.0.1"), static_cast<std::uint16_t>(in_.value("listen_port", 0))};
          c.mixed = e;
          c.mixed_tag = str(in_, "tag", "mixed-in");
        } else if (type == "tun" && !c.tun_tag) {
          c.tun_tag = str(in_, "tag", "tun-in");
        }
      }
    }
    if (auto exp = root.find("experimental"); exp != root.end() && exp->is_object()) {
      if (auto api = exp->find("clash_api"); api != exp->end() && api->is_object()) {
        std::string controller = str(*api, "external_controller");
        if (!controller.empty()) {
          auto e = parse_endpoint(controller);
          if (!e) throw std::runtime_error("invalid external_controller: " + controller);
          c.controller = *e;
        }
        c.secret = str(*api, "secret");
      }
      if (auto cache = exp->find("cache_file"); cache != exp->end() && cache->is_object() && cache->value("enabled", false))
        c.cache_file = str(*cache, "path", "cache.db");
    }
    if (auto route = root.find("route"); route != root.end() && route->is_object()) c.final_outbound = str(*route, "final");
    if (auto it = root.find("outbounds"); it != root.end() && it->is_array()) {
      // Every outbound is checked before any is stored, and the first bad one by position is the
      // one reported.
      for (std::size_t i = 0; i < it->size(); ++i) check_outbound((*it)[i], i);
      for (const auto& ob : *it) {
        Outbound o{str(ob, "tag"), str(ob, "type", "direct"), {}, {}};
        if (auto m = ob.find("outbounds"); m != ob.end() && m->is_array())
          for (const auto& name : *m)
            if (name.is_string()) o.members.push_back(name.get<std::string>());
        // Needs the members collected above: a group of "a" and "b" with no "default" starts on
        // "a", and an outbound without members gets an empty string.
        o.default_member = str(ob, "default", o.members.empty() ? std::string{} : o.members.front());
        // Groups and the control API refer to outbounds by tag, so one without a tag is dropped
        // after its checks.
        if (!o.tag.empty()) c.outbounds.push_back(std::move(o));
      }
    }
    // Endpoints (WireGuard nodes) are outbounds to the control API and to
    // the groups, listed after the outbounds as the real core lists them.
    if (auto it = root.find("endpoints"); it != root.end() && it->is_array()) {
      for (const auto& ep : *it) {
        // Unlike an outbound, an endpoint without a type keeps an empty one, and its type is not
        // checked against the list.
        Outbound o{str(ep, "tag"), str(ep, "type"), {}, {}};
        if (!o.tag.empty()) c.outbounds.push_back(std::move(o));
      }
    }
    if (auto t = root.find("__test"); t != root.end()) read_knobs(*t, c.test);
    out = std::move(c);
    return true;
  } catch (const std::exception& e) {
    error = "decode config at " + path + ": " + e.what();
    return false;
  }
}

}  // namespace fake_core
