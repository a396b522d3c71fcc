// DNS capture with stub ip, nmcli and resolvectl on PATH.
#include "engine/linux/dns_capture.hpp"
#include "stub_tools.hpp"

namespace varnox::engine {
namespace {

using Calls = std::vector<std::string>;

// Checks how the active network interface and its DNS servers are worked out from command output,
// using canned replies instead of the machine's own network. Calls are logged as words joined by
// |, so a test can also show which tools were not asked. prepare_dns_override chains the steps: it
// first needs a TUN gateway in the config, then takes the interface from ip, then the servers from
// nmcli or, if that reports none, from resolvectl.
class DnsCapture : public testing::StubTools {};

TEST_F(DnsCapture, ActiveInterfaceFromTheRouteToOneOneOneOne) {
  set_output("ip", "1.1.1.1 via 192.168.1.1 dev wlp2s0 src 192.168.1.23 uid 1000 \n    cache \n");
  auto iface = detect_active_iface();
  ASSERT_TRUE(iface) << iface.error();
  EXPECT_EQ(*iface, "wlp2s0");
  EXPECT_EQ(calls(), (Calls{"ip|route|get|1.1.1.1"}));
}

TEST_F(DnsCapture, NoDefaultRoute) {
  // Here ip starts but prints no route and exits with 2. The caller gets a fixed message, not the
  // RTNETLINK text.
  set_output("ip", "", "RTNETLINK answers: Network is unreachable", 2);
  auto iface = detect_active_iface();
  ASSERT_FALSE(iface);
  EXPECT_EQ(iface.error(), "no default interface");
}

TEST_F(DnsCapture, NmcliServersJoinedAndResolvectlNotAsked) {
  set_output("nmcli", "IP4.DNS[1]:192.168.1.1\nIP4.DNS[2]:8.8.8.8\n");
  auto servers = capture_original_dns("eth0");
  ASSERT_TRUE(servers) << servers.error();
  EXPECT_EQ(*servers, "192.168.1.1 8.8.8.8");
  EXPECT_EQ(calls(), (Calls{"nmcli|-t|-f|IP4.DNS|dev|show|eth0"}));
}

TEST_F(DnsCapture, ResolvectlFallbackWhenNmcliReportsNothing) {
  set_output("nmcli", "", "Error: Device 'eth0' not found.", 10);
  set_output("resolvectl", "Link 2 (eth0)\nCurrent DNS Server: 10.0.0.1\n       DNS Servers: 10.0.0.1 10.0.0.2\n");
  auto servers = capture_original_dns("eth0");
  ASSERT_TRUE(servers) << servers.error();
  EXPECT_EQ(*servers, "10.0.0.1");
  EXPECT_EQ(calls(), (Calls{"nmcli|-t|-f|IP4.DNS|dev|show|eth0", "resolvectl|status|eth0"}));
}

TEST_F(DnsCapture, NothingFoundAnywhere) {
  auto servers = capture_original_dns("tun9");
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error(), "could not determine original DNS for tun9");
}

TEST_F(DnsCapture, MissingNmcliFailsWithoutTryingResolvectl) {
  set_output("resolvectl", "DNS Servers: 10.0.0.1\n");
  // Failing to start nmcli ends the capture even though resolvectl has an answer ready. The
  // fallback is for an nmcli that runs and yields no servers, including one that exits with 10.
  remove_tool("nmcli", /*only_stubs_on_path=*/true);
  auto servers = capture_original_dns("eth0");
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error(), "nmcli failed: No such file or directory (os error 2)");
  EXPECT_TRUE(calls().empty());
}

TEST_F(DnsCapture, MissingResolvectlAfterEmptyNmcli) {
  // nmcli was given no output, so the capture moves on to resolvectl, whose failure to start
  // becomes the error.
  remove_tool("resolvectl", /*only_stubs_on_path=*/true);
  auto servers = capture_original_dns("eth0");
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error(), "resolvectl status failed: No such file or directory (os error 2)");
}

TEST_F(DnsCapture, PrepareCapturesThePairForATunConfig) {
  auto config = write_file("config.json", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})");
  set_output("ip", "1.1.1.1 via 10.0.0.1 dev eth0 src 10.0.0.5\n");
  set_output("nmcli", "IP4.DNS[1]:10.0.0.1\n");
  auto pair = prepare_dns_override(config);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(*pair, (DnsPair{"eth0", "10.0.0.1"}));
  EXPECT_NE(log_text().find("[dns] captured original DNS for [eth0]: 10.0.0.1"), std::string::npos);
}

TEST_F(DnsCapture, PrepareWithoutTunGatewayRunsNothing) {
  // The single inbound is of type mixed and has no address, so the gateway check fails before ip
  // is started.
  auto config = write_file("config.json", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":6789}]})");
  auto pair = prepare_dns_override(config);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), "could not extract TUN gateway from " + config.string());
  EXPECT_TRUE(calls().empty());
}

TEST_F(DnsCapture, PreparePassesCaptureErrorsUnchanged) {
  auto config = write_file("config.json", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})");
  auto pair = prepare_dns_override(config);  // the stub ip prints no route
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), "no default interface");
}

}  // namespace
}  // namespace varnox::engine
