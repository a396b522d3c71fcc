#pragma once
// The privileged TUN helper as the engine calls it: always "pkexec" followed
// by the helper's installed path and a sub-command. Argument lists only; the
// runs live in engine/linux/privileged.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnox::engine {

inline constexpr std::string_view kHelperPath = "/usr/lib/Varnox/varnox-tun-helper";
inline constexpr std::string_view kPkexec = "pkexec";

// The active interface and the DNS servers it used before a TUN start, as
// one text of addresses separated by single spaces.
struct DnsPair {
  std::string iface;
  std::string original_dns;
  bool operator==(const DnsPair&) const = default;
};

// Pieces of a text separated by any run of white space.
std::vector<std::string> split_whitespace(std::string_view text);

// kHelperPath "start-tun" core config [iface gateway server...]; the tail only
// with both a pair and a non-empty gateway.
std::vector<std::string> start_tun_args(std::string_view core_path, std::string_view config_path,
                                        const std::optional<DnsPair>& pair, const std::optional<std::string>& gateway);

// kHelperPath "stop-tun" [iface server...].
std::vector<std::string> stop_tun_args(const std::optional<DnsPair>& pair);

// kHelperPath "dns-restore" iface server...
std::vector<std::string> dns_restore_args(std::string_view iface, std::string_view servers);

// kHelperPath "reload".
std::vector<std::string> reload_args();

}  // namespace varnox::engine
