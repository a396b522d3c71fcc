#include "engine/linux/tun_gateway.hpp"

#include <fstream>
#include <sstream>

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
      if (!host.empty() && host.find('.') != std::string::npos) return host;
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_tun_gateway_from_config(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  auto config = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded()) return std::nullopt;
  return extract_tun_gateway(config);
}

}  // namespace varnox::engine
