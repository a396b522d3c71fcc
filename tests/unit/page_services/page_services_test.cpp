// Toolkit-free parts of the page services: which addresses the opener may
// open, which start-up argument is a deep link, and the resource table.
#include <gtest/gtest.h>

#include <array>

#include "platform/plugins/deep_link_plugin.hpp"
#include "platform/plugins/opener_plugin.hpp"
#include "platform/plugins/resources.hpp"

namespace varnox::platform {
namespace {

TEST(UrlPatternScope, OnlyTheGrantedSchemesPass) {
  constexpr std::array<std::string_view, 4> kAllow = {"mailto:*", "tel:*", "http://*", "https://*"};
  const UrlPatternScope scope(kAllow);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.test/path?q=1#f", true},
      {"http://127.0.0.1:9090/ui", true},
      {"HTTPS://EXAMPLE.TEST/", true},  // schemes are case-insensitive
      {"mailto:a@example.test", true},
      {"tel:+49123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"xhttps://example.test/", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
}

TEST(UrlPatternScope, ARefusedAddressNeverReachesTheDesktop) {
  constexpr std::array<std::string_view, 1> kAllow = {"https://*"};
  const UrlPatternScope scope(kAllow);
  std::vector<CommandSpec> launched;
  DesktopLauncher launch = [&](const CommandSpec& spec) -> VoidResult {
    launched.push_back(spec);
    return {};
  };
  EXPECT_TRUE(open_url_in_desktop(scope, launch, "https://example.test/").has_value());
  auto refused = open_url_in_desktop(scope, launch, "file:///etc/shadow");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/shadow");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].program, "xdg-open");
  EXPECT_EQ(launched[0].args, std::vector<std::string>{"https://example.test/"});
}

TEST(StartUpLinks, ExactlyOneArgumentOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"quorlet-networktools"};
  const std::string link = "quorlet-networktools://config?data=abc&apply=1";
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {{"/usr/bin/varnox", link}, std::vector<std::string>{link}},
      {{"/usr/bin/varnox", "Quorlet-NetworkTools://config?data=x"},
       std::vector<std::string>{"Quorlet-NetworkTools://config?data=x"}},
      {{"/usr/bin/varnox", "--silent", link}, std::nullopt},
      {{"/usr/bin/varnox", link, "--silent"}, std::nullopt},
      {{"/usr/bin/varnox", "https://example.test/"}, std::nullopt},
      {{"/usr/bin/varnox", "quorlet-networktools"}, std::nullopt},
      {{"/usr/bin/varnox"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "none");
    EXPECT_EQ(find_start_up_links(c.argv, schemes), c.expected);
  }
}

TEST(ResourceTable, CloseDropsAResourceOnce) {
  ResourceTable table;
  const auto first = table.add(std::make_shared<int>(7));
  const auto second = table.add(std::make_shared<int>(8));
  EXPECT_NE(first, second);
  ASSERT_NE(table.get<int>(first), nullptr);
  EXPECT_EQ(*table.get<int>(first), 7);
  EXPECT_TRUE(table.close(first));
  EXPECT_EQ(table.get<int>(first), nullptr);
  EXPECT_FALSE(table.close(first));
  EXPECT_EQ(*table.get<int>(second), 8);
}

}  // namespace
}  // namespace varnox::platform
