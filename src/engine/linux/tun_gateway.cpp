/*
 * Finds the TUN gateway by walking the parsed configuration and checking each JSON type before
 * use, so a malformed document gives nothing instead of an exception.
 */
#include "engine/linux/tun_gateway.hpp"

#include "engine/common/core_config.hpp"

namespace varnox::engine {

std::optional<std::string> extract_tun_gateway(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto type = inbound.find("type");
    if (type == inbound.end() || !type->is_string() || type->get_ref<const std::string&>() != "tun") continue;
    auto addresses = inbound.find("address");
    if (addresses == inbound.end() || !addresses->is_array()) return std::nullopt;
    for (const auto& address : *addresses) {
      if (!address.is_string()) return std::nullopt;
      const auto& text = address.get_ref<const std::string&>();
      std::string host = text.substr(0, text.find('/'));
      // The dot is the only test for IPv4: an address such as "fd00::1/126" has none and is passed
      // over.
      if (!host.empty() && host.find('.') != std::string::npos) return host;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_tun_gateway_from_config(const std::filesystem::path& path) {
  auto config = read_core_config(path);
  if (!config) return std::nullopt;
  return extract_tun_gateway(*config);
}

}  // namespace varnox::engine
