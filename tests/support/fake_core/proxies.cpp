#include "proxies.hpp"

#include <chrono>
#include <ctime>

namespace fake_core {

using nlohmann::json;

std::string display_type(const std::string& type) {
  static const std::map<std::string, std::string> names = {
      {"selector", "Selector"},   {"urltest", "URLTest"},     {"direct", "Direct"},     {"block", "Reject"},
      {"dns", "DNS"},             {"shadowsocks", "Shadowsocks"}, {"vmess", "VMess"},   {"vless", "VLESS"},
      {"trojan", "Trojan"},       {"hysteria", "Hysteria"},   {"hysteria2", "Hysteria2"}, {"tuic", "TUIC"},
      {"wireguard", "WireGuard"}, {"socks", "SOCKS"},         {"http", "HTTP"},         {"ssh", "SSH"},
      {"shadowtls", "ShadowTLS"}, {"anytls", "AnyTLS"},       {"tor", "Tor"}};
  if (auto it = names.find(type); it != names.end()) return it->second;
  std::string out = type;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

void Proxies::load(const std::vector<Outbound>& outbounds) {
  outbounds_ = outbounds;
  Outbound global{"GLOBAL", "selector", {}, {}};
  for (const auto& o : outbounds_) global.members.push_back(o.tag);
  if (!global.members.empty()) global.default_member = global.members.front();
  outbounds_.push_back(global);

  std::map<std::string, std::string> kept;
  for (const auto& o : outbounds_) {
    if (o.members.empty()) continue;
    std::string choice = o.default_member;
    if (auto it = now_.find(o.tag); it != now_.end())
      for (const auto& m : o.members)
        if (m == it->second) choice = m;
    kept[o.tag] = choice;
  }
  now_ = std::move(kept);
}

const Outbound* Proxies::find(const std::string& name) const {
  for (const auto& o : outbounds_)
    if (o.tag == name) return &o;
  return nullptr;
}

json Proxies::describe(const Outbound& o) const {
  json j = {{"type", display_type(o.type)}, {"name", o.tag}, {"udp", true}};
  auto h = history_.find(o.tag);
  j["history"] = h == history_.end() ? json::array() : h->second;
  if (o.type == "selector" || o.type == "urltest") {
    j["all"] = o.members;
    auto it = now_.find(o.tag);
    j["now"] = it == now_.end() ? std::string{} : it->second;
  }
  return j;
}

json Proxies::all() const {
  json proxies = json::object();
  for (const auto& o : outbounds_) proxies[o.tag] = describe(o);
  return json{{"proxies", proxies}};
}

std::optional<json> Proxies::one(const std::string& name) const {
  if (const auto* o = find(name)) return describe(*o);
  return std::nullopt;
}

Proxies::SelectResult Proxies::select(const std::string& group, const std::string& member) {
  const auto* o = find(group);
  if (!o) return SelectResult::NotFound;
  if (o->type != "selector") return SelectResult::NotSelector;
  for (const auto& m : o->members)
    if (m == member) {
      now_[group] = member;
      return SelectResult::Ok;
    }
  return SelectResult::BadMember;
}

const Outbound* Proxies::resolve(const std::string& name) const {
  const Outbound* o = find(name);
  for (int depth = 0; o && !o->members.empty(); ++depth) {
    if (depth > 16) return nullptr;
    auto it = now_.find(o->tag);
    o = it == now_.end() ? nullptr : find(it->second);
  }
  return o;
}

void Proxies::add_history(const std::string& name, int delay_ms) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  auto& h = history_[name];
  if (!h.is_array()) h = json::array();
  h.push_back({{"time", stamp}, {"delay", delay_ms}});
  if (h.size() > 10) h.erase(h.begin());
}

}  // namespace fake_core
