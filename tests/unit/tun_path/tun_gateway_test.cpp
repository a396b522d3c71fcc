// The TUN gateway read from the core configuration.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/linux/tun_gateway.hpp"

namespace varnox::engine {
namespace {

struct GatewayCase {
  const char* name;
  // Must be well-formed JSON, since the loop parses it before the call under test. Malformed text
  // is covered by the file test below.
  const char* config;
  std::optional<std::string> expected;
};

TEST(ExtractTunGateway, Table) {
  const GatewayCase cases[] = {
      {"plain IPv4 prefix", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})", "172.19.0.1"},
      {"IPv6 first, then IPv4",
       R"({"inbounds":[{"type":"tun","address":["fdfe:dcba:9876::1/126","172.19.0.1/30"]}]})", "172.19.0.1"},
      {"no prefix length", R"({"inbounds":[{"type":"tun","address":["10.0.0.1"]}]})", "10.0.0.1"},
      {"tun after the mixed inbound",
       R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":6789},{"type":"tun","address":["172.19.0.1/30"]}]})",
       "172.19.0.1"},
      {"no tun inbound", R"({"inbounds":[{"type":"mixed","tag":"mixed"}]})", std::nullopt},
      {"tun inbound without address", R"({"inbounds":[{"type":"tun"}]})", std::nullopt},
      {"address not an array ends the search",
       R"({"inbounds":[{"type":"tun","address":"172.19.0.1/30"},{"type":"tun","address":["10.1.1.1/30"]}]})",
       std::nullopt},
      {"non-string element ends the search",
       R"({"inbounds":[{"type":"tun","address":[42,"172.19.0.1/30"]}]})", std::nullopt},
      {"non-string after an IPv4 one is never reached",
       R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30",42]}]})", "172.19.0.1"},
      {"tun with only IPv6 moves on to the next tun",
       R"({"inbounds":[{"type":"tun","address":["fd00::1/126"]},{"type":"tun","address":["10.9.0.1/30"]}]})",
       "10.9.0.1"},
      {"empty host before the slash skipped", R"({"inbounds":[{"type":"tun","address":["/30","10.2.0.1/30"]}]})",
       "10.2.0.1"},
      {"type must be the string tun", R"({"inbounds":[{"type":["tun"],"address":["10.0.0.1/30"]}]})", std::nullopt},
      {"inbounds not an array", R"({"inbounds":{"type":"tun","address":["10.0.0.1/30"]}})", std::nullopt},
      {"no inbounds", R"({"outbounds":[]})", std::nullopt},
      {"not an object", R"([1,2,3])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_tun_gateway(nlohmann::json::parse(c.config)), c.expected) << c.name;
}

TEST(ExtractTunGatewayFromConfig, ReadsTheFileAndToleratesBadOnes) {
  // The process id in the name keeps test runs that share the temporary directory apart.
  auto dir = std::filesystem::temp_directory_path() / ("varnox-tun-gateway-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const char* text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the reader.
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  EXPECT_EQ(extract_tun_gateway_from_config(
                write("good.json", R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})")),
            "172.19.0.1");
  // The array and object are left open, so parsing fails. The file variant turns that into nullopt
  // instead of letting an exception out.
  EXPECT_EQ(extract_tun_gateway_from_config(write("broken.json", R"({"inbounds":[)")), std::nullopt);
  EXPECT_EQ(extract_tun_gateway_from_config(dir / "missing.json"), std::nullopt);
  // On Linux a directory can be opened for reading and fail only at the first read, so this is a
  // different path from the missing file.
  EXPECT_EQ(extract_tun_gateway_from_config(dir), std::nullopt);  // a directory
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnox::engine
