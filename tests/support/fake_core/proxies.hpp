#pragma once
// The outbounds as the control API shows them: groups with their current
// choice, the last delay of every outbound, and the GLOBAL entry that the
// real core lists (and only lists: it is no outbound).
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"

namespace fake_core {

class Proxies {
 public:
  // Replaces the outbounds; choices that are still valid survive a reload.
  // `default_tag` is route.final (empty: the first outbound).
  void load(const std::vector<Outbound>& outbounds, const std::string& default_tag = {});

  nlohmann::json all() const;  // {"proxies": {name: {...}}}
  std::optional<nlohmann::json> one(const std::string& name) const;

  enum class SelectResult { Ok, NotFound, NotSelector, BadMember };
  SelectResult select(const std::string& group, const std::string& member);

  // The outbound a connection through `name` finally uses (groups follow
  // their current choice); nothing for an unknown name or a loop.
  const Outbound* resolve(const std::string& name) const;

  // A delay test through `name` keeps its result, or forgets the last one
  // when it failed, under the outbound it finally used, as the real core does.
  void add_history(const std::string& name, int delay_ms);
  void clear_history(const std::string& name);

 private:
  nlohmann::json describe(const Outbound& outbound) const;
  const Outbound* find(const std::string& name) const;

  std::string real_tag(const std::string& name) const;

  std::vector<Outbound> outbounds_;  // in file order
  std::string default_tag_;
  std::map<std::string, std::string> now_;
  std::map<std::string, nlohmann::json> history_;
};

// The control API's type name of a configuration type ("selector" -> "Selector").
std::string display_type(const std::string& type);

}  // namespace fake_core
