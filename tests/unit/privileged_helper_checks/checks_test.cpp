// The argument checks of the privileged helper: everything it hands to a
// tool as root goes through these.
#include <gtest/gtest.h>

#include "checks.hpp"

namespace {

using namespace varnox::helper;

TEST(HelperChecks, InterfaceNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"eth0", true},        {"wlp3s0", true},         {"enp0s31f6", true},   {"br-1a2b.10", true},
      {"eth0:1", true},      {"veth_x-y", true},       {"abcdefghijklmno", true},  // 15 characters
      {"abcdefghijklmnop", false},                      // 16: no room for the terminator
      {"", false},           {".", false},             {"..", false},         {"-h", false},
      {"--help", false},     {"eth0;reboot", false},   {"eth 0", false},      {"eth0/../x", false},
      {"eth0\n", false},     {"ethö", false},          {"$(id)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_iface_name(c.name), c.ok) << c.name;
}

TEST(HelperChecks, AddressesAreOnlyPlainIpv4OrIpv6) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.1.1", true},  {"172.19.0.1", true},       {"2606:4700:4700::1111", true}, {"::1", true},
      {"", false},            {"1.1.1", false},           {"256.1.1.1", false},           {"1.1.1.1 ", false},
      {"-1.1.1.1", false},    {"fe80", false},            {"fe80::1%eth0", false},        {"example.com", false},
      {"1.1.1.1;id", false},  {"172.19.0.1/30", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_ip_address(c.text), c.ok) << c.text;
}

TEST(HelperChecks, CallerUidIsStrictlyDecimal) {
  EXPECT_EQ(parse_uid("1000"), 1000u);
  EXPECT_EQ(parse_uid("0"), 0u);
  for (const char* bad : {"", "-1", "10a", " 1000", "4294967295", "99999999999"})
    EXPECT_FALSE(parse_uid(bad).has_value()) << bad;
}

}  // namespace
