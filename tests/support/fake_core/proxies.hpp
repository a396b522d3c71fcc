#pragma once
// The outbounds as the control API shows them: groups with their current
// choice, the delay history of every outbound, and a GLOBAL group.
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
  void load(const std::vector<Outbound>& outbounds);

  nlohmann::json all() const;  // {"proxies": {name: {...}}}
  std::optional<nlohmann::json> one(const std::string& name) const;

  enum class SelectResult { Ok, NotFound, NotSelector, BadMember };
  SelectResult select(const std::string& group, const std::string& member);

  // The outbound a connection through `name` finally uses (groups follow
  // their current choice); nothing for an unknown name or a loop.
  const Outbound* resolve(const std::string& name) const;

  void add_history(const std::string& name, int delay_ms);

 private:
  nlohmann::json describe(const Outbound& outbound) const;
  const Outbound* find(const std::string& name) const;

  std::vector<Outbound> outbounds_;  // in file order, GLOBAL last
  std::map<std::string, std::string> now_;
  std::map<std::string, nlohmann::json> history_;
};

// The control API's type name of a configuration type ("selector" -> "Selector").
std::string display_type(const std::string& type);

}  // namespace fake_core
