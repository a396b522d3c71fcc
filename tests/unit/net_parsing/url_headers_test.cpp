// URL parsing, the accelerated address, header collection and log masking.
#include <gtest/gtest.h>

#include "commands/config_fetch.hpp"
#include "commands/config_fetch_json.hpp"
#include "commands/endpoints_defaults.hpp"
#include "commands/url.hpp"
#include "platform/endpoints.hpp"
#include "platform/raw_json.hpp"

namespace varnox::commands {
namespace {

TEST(UrlParse, WhatwgHostAndPort) {
  struct Case {
    const char* input;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"https://Sub.EXAMPLE.com/a?b", "sub.example.com", 443, "/a"},
      {"http://example.com", "example.com", 80, "/"},
      {"  https://example.com:8443/x  ", "example.com", 8443, "/x"},
      {"https://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example", 443, "/"},
      {"https:\\\\example.com\\p", "example.com", 443, "/p"},
      {"ws://h.test/", "h.test", 80, "/"},
      {"wss://h.test/", "h.test", 443, "/"},
      {"ftp://h.test/", "h.test", 21, "/"},
      {"gopher://h.test/", "h.test", 443, "/"},
      {"https://[::1]:9/", "[::1]", 9, "/"},
      {"https://user:pw@127.0.0.1/", "127.0.0.1", 443, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(effective_port(*url), c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(UrlParse, Failures) {
  for (const char* bad : {"", "not a url", "/relative/path", "https://", "https://host:99999/", "http://exa mple.com/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
  EXPECT_EQ(parse_url("example.com/sub").error(), "relative URL without a base");
}

TEST(AcceleratedUrl, DigestPathQueryNoFragment) {
  platform::Endpoints::get().load_overrides_from({{"accelerator_base_url", "https://accel.test"}});
  const std::string digest(64, 'a');
  EXPECT_EQ(build_accelerated_url("https://h.test/p/q.json?token=1&x=2#frag", digest),
            "https://accel.test/" + digest + "/p/q.json?token=1&x=2");
  EXPECT_EQ(build_accelerated_url("https://h.test", digest), "https://accel.test/" + digest + "/");
  EXPECT_EQ(build_accelerated_url("https://h.test/x?", digest), "https://accel.test/" + digest + "/x?");
  EXPECT_FALSE(build_accelerated_url("::nonsense", digest));
  platform::Endpoints::get().load_overrides_from(nlohmann::json::object());
  EXPECT_EQ(ACCELERATOR_BASE_URL().rfind("https://", 0), 0u);
}

TEST(CollectHeaders, VisibleAsciiLastValueLowerCase) {
  std::vector<HttpHeader> headers = {
      {"Subscription-Userinfo", "upload=1; download=2"},
      {"X-Dup", "first"},
      {"x-dup", "second"},
      {"Content-Disposition", "attachment; filename*=UTF-8''\xE4\xB8\xAD.yaml"},
      {"X-Tab", "a\tb"},
      {"X-Empty", ""},
      {"X-Del", std::string("a\x7F")},
  };
  auto got = collect_headers(headers);
  EXPECT_EQ(got.at("subscription-userinfo"), "upload=1; download=2");
  EXPECT_EQ(got.at("x-dup"), "second");
  EXPECT_EQ(got.at("x-tab"), "a\tb");
  EXPECT_EQ(got.at("x-empty"), "");
  EXPECT_FALSE(got.contains("content-disposition"));
  EXPECT_FALSE(got.contains("x-del"));
  EXPECT_EQ(got.size(), 4u);
}

TEST(FetchResponseJson, KeyOrderAndTheDataTextAsItIs) {
  FetchConfigResponse response;
  response.data = sorted_compact_json(R"({"b":1,"a":{"z":0,"y":1},"b":2})");
  response.headers = {{"k", "v"}};
  response.status = 200;
  EXPECT_EQ(platform::dump_with_raw(response.to_json()),
            R"({"data":{"a":{"y":1,"z":0},"b":2},"headers":{"k":"v"},"status":200})");
  response.data.reset();
  response.status = 404;
  EXPECT_EQ(platform::dump_with_raw(response.to_json()), R"({"data":null,"headers":{"k":"v"},"status":404})");
}

TEST(MaskUrl, ShowsSchemeHostAndThePathsLengthOnly) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://user:tok@h.test/sub?token=abc#f", "https://h.test (path 4 bytes)"},
      {"https://h.test/link/6f1c0ffee0ddba11?flag=clash", "https://h.test (path 22 bytes)"},
      {"https://h.test:8443/a@b?x", "https://h.test:8443 (path 4 bytes)"},
      {"https://h.test", "https://h.test (path 0 bytes)"},
      {"https://h.test#frag", "https://h.test (path 0 bytes)"},
      {"mailto:someone@h.test", "<address of 21 bytes>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.logged) << c.url;
}

TEST(UrlParse, SpacesAndNonAsciiArePercentEncodedAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* href;
  } cases[] = {
      {"http://h/sub?name=a b", "http://h/sub?name=a%20b"},
      {"http://h/p a/\xC3\xBC?x=\xC3\xBC&y=%20z#f g", "http://h/p%20a/%C3%BC?x=%C3%BC&y=%20z#f%20g"},
      {"https://h/a\"b<c>`{}?q=\"<>'`{}", "https://h/a%22b%3Cc%3E%60%7B%7D?q=%22%3C%3E%27`{}"},
      {"https://h/already%20encoded?%41", "https://h/already%20encoded?%41"},
      {"https://h/x?a#b#c d", "https://h/x?a#b#c%20d"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href, c.href) << c.input;
  }
  EXPECT_EQ(parse_url("http://h/sub?name=a b")->query, "name=a%20b");
  EXPECT_EQ(parse_url("http://h/p a")->path, "/p%20a");
}

}  // namespace
}  // namespace varnox::commands
