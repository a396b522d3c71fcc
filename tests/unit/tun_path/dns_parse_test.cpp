// Parsing of nmcli and resolvectl output into the DNS server text.
#include <gtest/gtest.h>

#include "engine/linux/dns_capture.hpp"

namespace varnox::engine {
namespace {

struct NmcliCase {
  // Printed when the row fails, so that a broken case can be told apart without a line number.
  const char* name;
  std::string output;
  std::string expected;
};

TEST(ParseNmcliDns, Table) {
  const NmcliCase cases[] = {
      {"two lines joined by one space", "IP4.DNS[1]:192.168.1.1\nIP4.DNS[2]:8.8.8.8\n", "192.168.1.1 8.8.8.8"},
      {"crlf line ends", "IP4.DNS[1]:10.0.0.53\r\nIP4.DNS[2]:10.0.0.54\r\n", "10.0.0.53 10.0.0.54"},
      {"no final newline", "IP4.DNS[1]:1.1.1.1", "1.1.1.1"},
      {"value trimmed", "IP4.DNS[1]:  9.9.9.9  \n", "9.9.9.9"},
      {"value ends at the next colon", "IP4.DNS[1]:1.0.0.1:extra\n", "1.0.0.1"},
      {"lines without colon and empty values skipped", "garbage\nIP4.DNS[1]:\nIP4.DNS[2]: \nIP4.DNS[3]:4.4.4.4\n",
       "4.4.4.4"},
      {"nothing printed", "", ""},
      {"only blank lines", "\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nmcli_dns(c.output), c.expected) << c.name;
}

struct ResolvectlCase {
  const char* name;
  std::string output;
  // No usable label gives nullopt here, whereas the nmcli parser returns an empty string when it
  // finds nothing.
  std::optional<std::string> expected;
};

// Of the two accepted labels, the first in output order that has a value wins, as the first two
// rows show by swapping them. The cut at the next colon also hits IPv6: "2001:db8::1" becomes
// "2001".
TEST(ParseResolvectlDns, Table) {
  const ResolvectlCase cases[] = {
      {"current server listed before the list wins",
       "Link 2 (eth0)\n    Current Scopes: DNS\nCurrent DNS Server: 192.168.1.1\n       DNS Servers: 192.168.1.1 8.8.8.8\n",
       "192.168.1.1"},
      {"servers list kept whole, several addresses",
       "Link 2 (eth0)\n       DNS Servers: 10.0.0.1 10.0.0.2\nCurrent DNS Server: 10.0.0.2\n", "10.0.0.1 10.0.0.2"},
      {"label with an empty value is passed over",
       "Current DNS Server:\n       DNS Servers: 1.1.1.1\n", "1.1.1.1"},
      {"IPv6 value keeps only the text before its first colon", "Current DNS Server: 2001:db8::1\n", "2001"},
      {"IPv4 then IPv6 in one list", "       DNS Servers: 1.1.1.1 2606:4700::1111\n", "1.1.1.1 2606"},
      {"other labels ignored", "DNS Domain: lan\nDefault Route: yes\n", std::nullopt},
      {"label must begin the trimmed line", "  Fallback DNS Servers: 9.9.9.9\n", std::nullopt},
      {"nothing printed", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_resolvectl_dns(c.output), c.expected) << c.name;
}

}  // namespace
}  // namespace varnox::engine
