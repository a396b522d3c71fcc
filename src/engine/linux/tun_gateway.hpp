#pragma once
// The TUN gateway: the first IPv4 address of the "tun" inbound of the core
// configuration, without its prefix length.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnox::engine {

// Nothing when "inbounds" is not an array, or when no tun inbound yields an
// IPv4 address; a tun inbound whose "address" is not an array, or holds a
// non-text element before an IPv4 one, ends the search with nothing.
std::optional<std::string> extract_tun_gateway(const nlohmann::json& config);

// The same from the configuration file; nothing when it cannot be read or
// parsed.
std::optional<std::string> extract_tun_gateway_from_config(const std::filesystem::path& path);

}  // namespace varnox::engine
