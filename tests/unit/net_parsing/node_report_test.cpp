// The latency group's report lines, as the core writes them while it
// measures the nodes: which node, and its delay or none.
#include <gtest/gtest.h>

#include "commands/measure_nodes.hpp"

namespace varnox::commands {
namespace {

TEST(NodeReport, ReadsTheGroupsLinesAboutKnownNodesOnly) {
  const std::unordered_set<std::string> tags{"Oslo 01", "Bergen 02", "x unavailable: y", "🇯🇵 Tokyo"};
  struct Case {
    const char* line;
    std::optional<std::string> tag;
    std::optional<int> delay;
  };
  const Case cases[] = {
      {"DEBUG[0000] outbound/urltest[measure]: outbound Oslo 01 available: 12ms", "Oslo 01", 12},
      {"+0000 2026-12-18 10:00:00 DEBUG outbound/urltest[measure]: outbound Bergen 02 available: 3ms\r", "Bergen 02", 3},
      {"DEBUG[0001] outbound/urltest[measure]: outbound 🇯🇵 Tokyo available: 250ms", "🇯🇵 Tokyo", 250},
      {"DEBUG[0000] outbound/urltest[measure]: outbound Oslo 01 unavailable: dial tcp 127.0.0.1:9: connect: connection refused",
       "Oslo 01", std::nullopt},
      // An error that itself reads "available: 5ms" is still a failure.
      {"DEBUG[0000] outbound/urltest[measure]: outbound Oslo 01 unavailable: proxy said available: 5ms", "Oslo 01",
       std::nullopt},
      // A tag that itself holds the words.
      {"DEBUG[0000] outbound/urltest[measure]: outbound x unavailable: y available: 7ms", "x unavailable: y", 7},
      // Not a report: another outbound's line, an unknown node, no delay.
      {"DEBUG[0000] outbound/shadowsocks[Oslo 01]: outbound connection to 127.0.0.1:80", std::nullopt, std::nullopt},
      {"DEBUG[0000] outbound/urltest[measure]: outbound Paris 03 available: 12ms", std::nullopt, std::nullopt},
      {"DEBUG[0000] outbound/urltest[measure]: outbound Oslo 01 available: fast", std::nullopt, std::nullopt},
      {"INFO[0000] outbound Oslo 01 available: 12ms", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto report = parse_node_report(c.line, tags);
    ASSERT_EQ(report.has_value(), c.tag.has_value());
    if (!report) continue;
    EXPECT_EQ(report->tag, *c.tag);
    EXPECT_EQ(report->delay_ms, c.delay);
    if (!c.delay) EXPECT_NE(report->error, "");
  }
}

}  // namespace
}  // namespace varnox::commands
