// Argument lists of the helper's sub-commands.
#include <gtest/gtest.h>

#include "engine/common/helper.hpp"

namespace varnox::engine {
namespace {

using Args = std::vector<std::string>;
// The expected lists begin with this absolute path, so a change of the path in the argument
// builders must be repeated here.
const std::string kHelper = "/usr/lib/Varnox/varnox-tun-helper";

struct StartCase {
  const char* name;
  // Interface name first, then the DNS servers as one text separated by white space.
  std::optional<DnsPair> pair;
  std::optional<std::string> gateway;
  Args expected;
};

TEST(StartTunArgs, Table) {
  const Args base{kHelper, "start-tun", "/opt/varnox/sing-box", "/home/u/.config/x/config.json"};
  // Appends to a copy, so that base stays usable for the rows that expect no extra arguments.
  auto with = [&](Args tail) {
    Args all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const StartCase cases[] = {
      {"no pair, no gateway", std::nullopt, std::nullopt, base},
      {"no pair, gateway present", std::nullopt, "172.19.0.1", base},
      {"pair without gateway", DnsPair{"eth0", "1.1.1.1"}, std::nullopt, base},
      {"pair with empty gateway", DnsPair{"eth0", "1.1.1.1"}, "", base},
      {"pair with gateway, one server", DnsPair{"eth0", "1.1.1.1"}, "172.19.0.1",
       with({"eth0", "172.19.0.1", "1.1.1.1"})},
      {"two servers become two arguments", DnsPair{"wlp2s0", "192.168.1.1 8.8.8.8"}, "172.19.0.1",
       with({"wlp2s0", "172.19.0.1", "192.168.1.1", "8.8.8.8"})},
      {"odd spacing splits cleanly", DnsPair{"eth0", " 10.0.0.1\t 10.0.0.2 "}, "172.19.0.1",
       with({"eth0", "172.19.0.1", "10.0.0.1", "10.0.0.2"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_tun_args("/opt/varnox/sing-box", "/home/u/.config/x/config.json", c.pair, c.gateway), c.expected)
        << c.name;
  }
}

TEST(StopTunArgs, WithAndWithoutPair) {
  // The parentheses around Args{...} are needed because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(stop_tun_args(std::nullopt), (Args{kHelper, "stop-tun"}));
  EXPECT_EQ(stop_tun_args(DnsPair{"eth0", "192.168.1.1 8.8.8.8"}),
            (Args{kHelper, "stop-tun", "eth0", "192.168.1.1", "8.8.8.8"}));
  // An empty server text adds nothing after the interface, not even an empty argument.
  EXPECT_EQ(stop_tun_args(DnsPair{"eth0", ""}), (Args{kHelper, "stop-tun", "eth0"}));
}

TEST(DnsRestoreArgs, OneArgumentPerServer) {
  EXPECT_EQ(dns_restore_args("eth0", "192.168.1.1 8.8.8.8"),
            (Args{kHelper, "dns-restore", "eth0", "192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ(dns_restore_args("enp3s0", "10.0.0.1"), (Args{kHelper, "dns-restore", "enp3s0", "10.0.0.1"}));
}

TEST(ReloadArgs, HelperAndSubCommand) { EXPECT_EQ(reload_args(), (Args{kHelper, "reload"})); }

}  // namespace
}  // namespace varnox::engine
