/*
 * Keeps a list of outbounds with the current choice of each group and renders them as JSON. load
 * fills outbounds_ and now_; select changes now_, and resolve follows it from group to member
 * until it meets an outbound without members. Delay results are stored under that final outbound,
 * so they are found again through a group that leads to it. Pointers from resolve point into
 * outbounds_ and must not be kept across a load.
 */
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

void Proxies::load(const std::vector<Outbound>& outbounds, const std::string& default_tag) {
  outbounds_ = outbounds;
  // An empty default_tag means the first outbound's tag; it stays empty when there are no
  // outbounds.
  default_tag_ = !default_tag.empty() || outbounds_.empty() ? default_tag : outbounds_.front().tag;

  std::map<std::string, std::string> kept;
  for (const auto& o : outbounds_) {
    if (o.members.empty()) continue;
    std::string choice = o.default_member;
    // An earlier choice wins over the default only while it is still a member: with "b" chosen,
    // reloading members a, b keeps b, while a, c falls back to default_member.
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
  auto h = history_.find(real_tag(o.tag));
  j["history"] = h == history_.end() ? json::array() : json::array({h->second});
  if (o.type == "selector" || o.type == "urltest") {
    auto it = now_.find(o.tag);
    j["now"] = it == now_.end() ? std::string{} : it->second;
    j["all"] = o.members;
  }
  return j;
}

json Proxies::all() const {
  // GLOBAL: every outbound but the built-in kinds, the default one first.
  json members = json::array();
  // Two passes put the default first and keep the rest in list order.
  for (const auto& o : outbounds_)
    if (o.tag == default_tag_ && o.type != "direct" && o.type != "block" && o.type != "dns") members.push_back(o.tag);
  for (const auto& o : outbounds_)
    if (o.tag != default_tag_ && o.type != "direct" && o.type != "block" && o.type != "dns") members.push_back(o.tag);
  json proxies = json::object();
  proxies["GLOBAL"] = {{"type", "Fallback"}, {"name", "GLOBAL"},  {"udp", true},
                       {"history", json::array()}, {"all", members}, {"now", default_tag_}};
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
  // Only selectors take a manual choice; a urltest group is refused even for a valid member.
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
    // Stops choices that form a loop: 17 hops are followed, and a group still reached after them
    // gives nullptr.
    if (depth > 16) return nullptr;
    auto it = now_.find(o->tag);
    o = it == now_.end() ? nullptr : find(it->second);
  }
  return o;
}

std::string Proxies::real_tag(const std::string& name) const {
  const Outbound* o = resolve(name);
  // An unknown name or a loop falls back to the name itself, so history still has a key.
  return o ? o->tag : name;
}

void Proxies::add_history(const std::string& name, int delay_ms) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  // Overwrites the earlier result, so describe shows at most one entry.
  history_[real_tag(name)] = {{"time", stamp}, {"delay", delay_ms}};
}

void Proxies::clear_history(const std::string& name) { history_.erase(real_tag(name)); }

}  // namespace fake_core
