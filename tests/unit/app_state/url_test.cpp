/*
 * Pins down, mostly with tables, how a link is split into its parts, how a query string becomes
 * name and value pairs, and how broken UTF-8 is repaired. The three functions are tested
 * separately but share one replacement character: the URL parser leaves it raw in a query and
 * percent-encodes it in a host, while the form decoder produces it after undoing the escapes. The
 * loops trace their input, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/url.hpp"
#include "utils/utf8_lossy.hpp"

namespace varnox::app {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

struct UrlCase {
  std::string input;
  bool valid;
  std::string scheme = {};
  std::optional<std::string> host = {};
  std::optional<std::uint16_t> port = {};
  std::string path = {};
  std::optional<std::string> query = {};
  std::optional<std::string> fragment = {};
};

TEST(ParseUrl, FollowsTheBrowserRulesForLinks) {
  const std::vector<UrlCase> cases = {
      {"quorlet-networktools://config?data=abc&apply=1", true, "quorlet-networktools", "config", {}, "", "data=abc&apply=1"},
      {"QUORLET-NetworkTools://config?x", true, "quorlet-networktools", "config", {}, "", "x"},
      // The host of a scheme that browsers do not know keeps its case and escapes.
      {"quorlet-networktools://Config?x", true, "quorlet-networktools", "Config", {}, "", "x"},
      {"quorlet-networktools://%63onfig?x", true, "quorlet-networktools", "%63onfig", {}, "", "x"},
      {" \x01quorlet-networktools://con\tfig?da\nta=1 \n", true, "quorlet-networktools", "config", {}, "", "data=1"},
      {"quorlet-networktools:config?data=x", true, "quorlet-networktools", std::nullopt, {}, "config", "data=x"},
      {"quorlet-networktools:///p?data=x", true, "quorlet-networktools", "", {}, "/p", "data=x"},
      {"quorlet-networktools://u:pw@config:8080/a/b?q=1#frag", true, "quorlet-networktools", "config", 8080, "/a/b", "q=1", "frag"},
      {"quorlet-networktools://config:?x", true, "quorlet-networktools", "config", {}, "", "x"},
      {"quorlet-networktools://[::1]:5/x", true, "quorlet-networktools", "[::1]", 5, "/x"},
      {"quorlet-networktools://config#a?b", true, "quorlet-networktools", "config", {}, "", {}, "a?b"},
      {"quorlet-networktools://config\xFF?x", true, "quorlet-networktools", "config%EF%BF%BD", {}, "", "x"},
      {"quorlet-networktools://config?data=\xFF", true, "quorlet-networktools", "config", {}, "", "data=" + kFffd},
      {"http://EXAMPLE.com:80/a", true, "http", "example.com", {}, "/a"},
      {"https:\\\\Example.com:8443?q", true, "https", "example.com", 8443, "", "q"},
      {"mailto:someone", true, "mailto", std::nullopt, {}, "someone"},
      {"quorlet-networktools://config:65536?x", false},
      {"quorlet-networktools://config:12a?x", false},
      {"quorlet-networktools://:80?x", false},
      {"quorlet-networktools://user@?x", false},
      {"quorlet-networktools://con fig?x", false},
      {"quorlet-networktools://con|fig?x", false},
      {"quorlet-networktools://[zz]/", false},
      {"quorlet-networktools://[::1?x", false},
      {"quorlet-networktools://[::1]x/", false},
      {"http://", false},
      {"http://exa%20mple.com", false},
      {"config?data=abc", false},
      {"1abc://config", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse_url(c.input);
    ASSERT_EQ(url.has_value(), c.valid);
    // A refused input has no parts to compare.
    if (!url) continue;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

// The last "@" ends the user information and the first ":" inside it splits name from password, so
// "us%40er:p:w@x" yields "us%40er" and "p:w@x". Escapes stay as written.
TEST(ParseUrl, KeepsUserInformationApart) {
  const auto url = parse_url("quorlet-networktools://us%40er:p:w@x@config/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "us%40er");
  EXPECT_EQ(url->password, "p:w@x");
  EXPECT_EQ(url->host, "config");
}

TEST(ParseUrl, HandlesAHugeQueryInOnePass) {
  const std::string data(4 * 1024 * 1024, 'a');
  const auto url = parse_url("quorlet-networktools://config?data=" + data);
  ASSERT_TRUE(url);
  // The five extra bytes are "data=", so nothing of the 4 MiB value was cut.
  EXPECT_EQ(url->query->size(), data.size() + 5);
}

TEST(FormUrlencoded, DecodesPlusEscapesAndInvalidUtf8) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Splitting comes before unescaping, and only the first "=" separates, so "k=v=w" gives "v=w". A
  // plus means a space but %2B gives a real plus. Empty pieces between "&" are skipped, and
  // malformed escapes such as "%zz" stay as text. UTF-8 is repaired last: the cut-off %E4%BD
  // becomes a single replacement.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"data=a%2Bb", {{"data", "a+b"}}},
      {"data=a+b", {{"data", "a b"}}},
      {"a&&b=1&", {{"a", ""}, {"b", "1"}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"=v", {{"", "v"}}},
      {"%zz=%4&x=%", {{"%zz", "%4"}, {"x", "%"}}},
      {"x=%ff%FE", {{"x", kFffd + kFffd}}},
      {"x=%E4%BD%A0%e5%A5%BD", {{"x", "\xE4\xBD\xA0\xE5\xA5\xBD"}}},
      {"x=%E4%BD", {{"x", kFffd}}},
      {"d%61ta=1", {{"data", "1"}}},
      {"x=%00", {{"x", std::string(1, '\0')}}},
      {"", {}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(parse_form_urlencoded(query), expected);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  // In the overlong and surrogate rows the second byte cannot follow the first, so every byte is
  // replaced on its own. F0 9F 98 is a proper start that merely ends early and counts once. Split
  // literals such as "\xE4\xBD" "b" keep the b out of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xE4\xBD\xA0", "\xE4\xBD\xA0"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte-order mark stays
      {"\xFF", kFffd},
      {"a\xC3", "a" + kFffd},
      {"\xE4\xBD" "b", kFffd + "b"},                       // truncated sequence: one replacement
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},             // overlong
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},             // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", kFffd},
      {"\xC0\xAF", kFffd + kFffd},
  };
  for (const auto& [input, expected] : cases) {
    // Printed with escapes, since the raw input may not be valid text.
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_EQ(utils::utf8_lossy(input), expected);
    // Ties the two functions together: text is valid exactly when repairing it changes nothing.
    EXPECT_EQ(utils::valid_utf8(input), input == expected);
  }
}

}  // namespace
}  // namespace varnox::app
