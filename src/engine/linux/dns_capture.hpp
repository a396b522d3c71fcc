#pragma once
// Finding the active network interface and the DNS servers it uses, before a
// TUN start points them elsewhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/helper.hpp"
#include "platform/result.hpp"

namespace varnox::engine {

// The shell script that prints the interface of the route to 1.1.1.1.
inline constexpr std::string_view kActiveIfaceScript =
    "ip route get 1.1.1.1 2>/dev/null | awk '{for(i=1;i<=NF;i++) if($i==\"dev\") print $(i+1)}' | head -1";

// Values of `nmcli -t -f IP4.DNS dev show` output joined by single spaces;
// empty when there are none.
std::string parse_nmcli_dns(std::string_view output);

// The value of the first "DNS Servers:" or "Current DNS Server:" line of
// `resolvectl status` output that has one.
std::optional<std::string> parse_resolvectl_dns(std::string_view output);

// The interface of the default route, or "no default interface".
Result<std::string> detect_active_iface();

// The interface's DNS servers through nmcli, or through resolvectl when nmcli
// runs but names none.
Result<std::string> capture_original_dns(std::string_view iface);

// Checks the configuration has a TUN gateway, then captures the pair.
Result<DnsPair> prepare_dns_override(const std::filesystem::path& config_path);

}  // namespace varnox::engine
