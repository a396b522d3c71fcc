// The text rules of the desktop-proxy library, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysproxy/text.hpp"

namespace varnox::sysproxy::text {
namespace {

TEST(Unquote, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"'", "'"},              // one character stays, even a quote
      {"\xc3\xa9", "\xc3\xa9"},  // one (two-byte) character stays
      {"''", ""},
      {"'a'", "a"},
      {"a'", "a"},             // a trailing quote alone is removed
      {"'a", "'a"},            // a leading quote alone is kept
      {"\"a\"", "\"a\""},      // double quotes are not touched
      {"'a''", "a'"},          // only one quote is removed at each end
      {"'127.0.0.1'", "127.0.0.1"},
      {"host", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.out) << "input: " << c.in;
}

TEST(ParsePort, Table) {
  struct Case {
    std::string in;
    std::uint16_t out;
  };
  const std::vector<Case> cases = {
      {"7890", 7890}, {"+7890", 7890}, {"0", 0},        {"65535", 65535}, {"00080", 80},
      {"65536", 80},  {"-1", 80},      {"", 80},        {"+", 80},        {"++1", 80},
      {"abc", 80},    {"12a", 80},     {" 12", 80},     {"1.5", 80},      {"99999999999999999999", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.in), c.out) << "input: " << c.in;
}

TEST(Trim, StripsAsciiWhitespaceAtBothEnds) {
  EXPECT_EQ(trim(" \t'manual'\n"), "'manual'");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\r\n"), "");
}

TEST(GnomeBypassValue, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"localhost,127.0.0.1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,172.29.0.0/16,::1",
       "['localhost', '127.0.0.1', '192.168.0.0/16', '10.0.0.0/8', '172.16.0.0/12', '172.29.0.0/16', '::1']"},
      {" a , b ", "['a', 'b']"},
      {"'a',b", "['a', 'b']"},          // already quoted items stay
      {"'a,b", "['a', 'b']"},           // an opened quote is closed
      {"\"a\",b", "[\"a\", 'b']"},      // a double-quoted item stays
      {"\"a,b", "[\"a', 'b']"},         // an opened double quote gets a single closing quote
      {"a',b", "['a', 'b']"},           // an item ending in a quote gets no second one
      {"a,,b", "['a', '', 'b']"},       // an empty item is an empty host, not a lone quote
      {"", "[]"},
      {"  ", "[]"},
      {"*.local", "['*.local']"},
  };
  for (const auto& c : cases) EXPECT_EQ(gnome_bypass_value(c.in), c.out) << "input: " << c.in;
}

TEST(NormalizeBypass, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"'localhost', '127.0.0.1', '192.168.0.0/16', '10.0.0.0/8', '172.16.0.0/12', '172.29.0.0/16', '::1'",
       "localhost,127.0.0.1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,172.29.0.0/16,::1"},
      {"a, b ,c", "a,b,c"},
      {"a,,b", "a,,b"},  // empty items stay
      {"", ""},
      {"'a'", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_bypass(c.in), c.out) << "input: " << c.in;
}

TEST(StripBrackets, RemovesOneOfEach) {
  EXPECT_EQ(strip_brackets("['a']"), "'a'");
  EXPECT_EQ(strip_brackets("[['a']]"), "['a']");
  EXPECT_EQ(strip_brackets("'a']"), "'a'");
  EXPECT_EQ(strip_brackets("@as []"), "@as [");  // the typed empty list keeps its prefix
  EXPECT_EQ(strip_brackets(""), "");
}

TEST(KdeProxyEntry, ParseTable) {
  struct Case {
    std::string in, host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"socks://127.0.0.1 7890", "127.0.0.1", 7890},
      {"http://127.0.0.1 7890\n", "127.0.0.1", 7890},
      {"http://http://h 1", "h", 1},               // repeated scheme prefixes go
      {"http://socks://h 1", "h", 1},              // http first, then socks
      {"socks://http://h 1", "http://h", 1},       // but not http after socks
      {"'h' 8080", "h", 8080},
      {"h +8080", "h", 8080},
      {"h abc", "h", 80},                          // a port that is not a number
      {"h  8080", "h", 80},                        // split at the first space only
      {"h 8080 extra", "h", 80},
  };
  for (const auto& c : cases) {
    auto parsed = parse_kde_proxy(c.in);
    ASSERT_TRUE(parsed) << "input: " << c.in;
    EXPECT_EQ(parsed->host, c.host) << "input: " << c.in;
    EXPECT_EQ(parsed->port, c.port) << "input: " << c.in;
  }
}

// The entry is trimmed first, so a space at either end does not count.
TEST(KdeProxyEntry, WithoutSpaceIsSchemaParseError) {
  for (std::string entry : {"socks://127.0.0.1", "", "\n", "http://host:8080", "h ", " 8080"}) {
    auto parsed = parse_kde_proxy(entry);
    ASSERT_FALSE(parsed) << "input: " << entry;
    EXPECT_EQ(parsed.error().kind(), Error::Kind::ParseStr);
    EXPECT_EQ(parsed.error().detail(), "schema");
  }
}

TEST(KdeProxyEntry, ValueUsesHttpForEverySchemeButSocks) {
  EXPECT_EQ(kde_proxy_value("socks", "127.0.0.1", 7890), "socks://127.0.0.1 7890");
  EXPECT_EQ(kde_proxy_value("https", "127.0.0.1", 7890), "http://127.0.0.1 7890");
  EXPECT_EQ(kde_proxy_value("http", "h", 0), "http://h 0");
  auto back = parse_kde_proxy(kde_proxy_value("https", "proxy.lan", 65535));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "proxy.lan");
  EXPECT_EQ(back->port, 65535);
}

TEST(Utf8, Table) {
  struct Case {
    std::string in;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"'manual'", true},
      {"\xe4\xb8\xad\xe6\x96\x87", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80", false},             // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << "case of size " << c.in.size();
}

TEST(CheckedText, NamesWhatWasReadWhenNotUtf8) {
  auto bad = checked_text(std::string("\xff"), "host");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse string `host`");
  auto good = checked_text(std::string("'x'"), "host");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "'x'");
  // A run error passes through unchanged.
  auto io = checked_text(fail(Error::io(std::error_code(ENOENT, std::generic_category()))), "host");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace varnox::sysproxy::text
