// The subscription fetch end to end: fake resolvers, HTTPS servers with the
// test CA, and the accelerator on 127.0.0.5:443.
#include <fstream>

#include "commands/config_fetch.hpp"
#include "commands/whitelist.hpp"
#include "net_fixture.hpp"
#include "testlib/http_server.hpp"

namespace nettest {
namespace {

using namespace varnox::commands;

// Serves the same document over HTTPS and over plain HTTP. The race list holds resolver 2 alone,
// so that fake decides what a host name resolves to, and no accelerator listens until a test
// starts one.
class Fetch : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    origin_ = std::make_unique<testlib::HttpServer>("127.0.0.1", 0, test_ca().server);
    // Without a certificate argument the server speaks plain HTTP.
    plain_ = std::make_unique<testlib::HttpServer>("127.0.0.1", 0);
    set_endpoints({{"dns_servers", {"127.0.0.2"}}, {"accelerator_base_url", "https://127.0.0.5"}});
    // The keys are deliberately out of alphabetical order, so a test can tell parsed and rewritten
    // data from the raw body.
    const std::string config = R"({"outbounds":[{"type":"direct"}],"log":{"level":"info"},"dns":{"servers":[]}})";
    for (auto* server : {origin_.get(), plain_.get()}) {
      // The handler keeps its own copy of the text because it runs long after SetUp has returned.
      server->route("/config", [config](const auto&, auto& c) {
        // The headers cover three cases: an ordinary one, a name sent twice, and a value with
        // bytes outside ASCII.
        c.write(testlib::http_response(200, config,
                                      {{"Subscription-Userinfo", "upload=1; download=2; total=3"},
                                       {"X-Dup", "first"},
                                       {"X-Dup", "second"},
                                       {"Content-Disposition", "attachment; filename=\"\xE4\xB8\xAD.json\""}}));
      });
    }
  }
  // The host is a name for the fake resolver to answer, while the port is the one the system gave
  // the HTTPS server.
  std::string origin(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(origin_->port());
  }
  void allow(const std::string& domain) {
    auto store = open_whitelist_store(app_);
    ASSERT_TRUE(store);
    // Replaces the list with a single digest. Subdomains of the domain are covered too, which the
    // accelerator tests rely on.
    store->set("hashes", {compute_sha256_hex(domain)});
    ASSERT_TRUE(store->save());
  }
  std::unique_ptr<testlib::HttpServer> origin_;
  std::unique_ptr<testlib::HttpServer> plain_;
};

TEST_F(Fetch, PinnedAddressKeepsTheNameForTls) {
  // Points the name at the loopback server. The connection goes to that address while the
  // certificate is still checked against the name.
  resolver(2).set_answer("127.0.0.1");
  LogCapture log;
  // The capitals in the host check that it is lowered for the lookup, the digest and the Host
  // header; the token is there to be searched for in the log.
  auto got = run(fetch_config_with_optimal_dns(app_, origin("Sub.Example.Test") + "/config?token=s3cr3t", "clash/1.0"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  // The body is parsed and written again, so the keys come back sorted and not in the order
  // served.
  EXPECT_EQ(got->data.value_or("null"), R"({"dns":{"servers":[]},"log":{"level":"info"},"outbounds":[{"type":"direct"}]})");
  EXPECT_EQ(got->headers.at("subscription-userinfo"), "upload=1; download=2; total=3");
  // Header names arrive in lower case, and of two values under one name the last stays.
  EXPECT_EQ(got->headers.at("x-dup"), "second");
  // The value holds bytes outside ASCII, so the header is left out of the result and the fetch
  // still succeeds.
  EXPECT_FALSE(got->headers.contains("content-disposition"));
  const auto requests = origin_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Host carries the name and port of the URL, not the address that was looked up.
  EXPECT_EQ(*requests[0].header("host"), "sub.example.test:" + std::to_string(origin_->port()));
  EXPECT_EQ(*requests[0].header("user-agent"), "clash/1.0");
  EXPECT_EQ(requests[0].target, "/config?token=s3cr3t");
  // The resolver that won the race is also left in the cache for later calls.
  EXPECT_EQ(data_->get_cached_dns(), "127.0.0.2");
  const std::string text = log.text();
  // The path is reduced to its length: "/config" is 7 bytes, and the query is not counted. The URL
  // keeps its capitals while host= shows the lowered name.
  EXPECT_NE(text.find("[CONFIG_LOAD] 开始请求 URL=https://Sub.Example.Test:" + std::to_string(origin_->port()) +
                      " (path 7 bytes) host=sub.example.test port=" + std::to_string(origin_->port())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[CONFIG_LOAD] DNS服务器选择 source=probed server=127.0.0.2 elapsed="), std::string::npos);
  EXPECT_NE(text.find("[CONFIG_LOAD] A记录解析成功 sub.example.test -> 127.0.0.1 via DNS 127.0.0.2 elapsed="),
            std::string::npos);
  // No digest was allowed in this test, so verification fails. That disables the accelerator but
  // does not stop the direct request.
  EXPECT_NE(text.find("[CONFIG_LOAD] 方式=VERIFICATION_FAILED, 域名=sub.example.test, 域名SHA256=" +
                      compute_sha256_hex("sub.example.test") + ", 加速地址已禁用"),
            std::string::npos);
  EXPECT_NE(text.find("[CONFIG_LOAD] 方式=PRIMARY status=200 headers_elapsed="), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);  // the token never reaches the log
}

TEST_F(Fetch, Ipv4LiteralSkipsTheLookup) {
  LogCapture log;
  auto got = run(fetch_config_with_optimal_dns(app_, plain_->base_url() + "/config", "ua"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  // Searching for the common start of both lookup messages covers success and failure at once.
  EXPECT_EQ(log.text().find("A记录"), std::string::npos);
}

TEST_F(Fetch, FailedLookupFallsBackToSystemResolver) {
  // This mode still wins the race, so a resolver is chosen and it is the address lookup that comes
  // back empty.
  resolver(2).set_mode(netlib::DnsMode::NoAnswer);
  LogCapture log;
  // "localhost" resolves through the system resolver once our lookup fails.
  auto got = run(fetch_config_with_optimal_dns(
      app_, "http://localhost:" + std::to_string(plain_->port()) + "/config", "ua"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_NE(log.text().find("[CONFIG_LOAD] A记录解析失败 localhost via 127.0.0.2 elapsed="), std::string::npos);
}

// When no raced resolver answers, the host is looked up at the fallback
// resolver the endpoints file names.
TEST_F(Fetch, TheLookupUsesTheOverriddenFallbackWhenNoResolverAnswers) {
  set_endpoints({{"dns_servers", {"127.0.0.2"}}, {"dns_fallback_server", "127.0.0.9"}});
  // The silent resolver makes the race fail, so the lookup can succeed only at resolver 9.
  resolver(2).set_mode(netlib::DnsMode::Silent);
  resolver(9).set_answer("127.0.0.1");
  LogCapture log;
  auto got = run(fetch_config_with_optimal_dns(app_, origin("sub.example.test") + "/config", "ua"));
  ASSERT_TRUE(got) << got.error() << log.text();
  EXPECT_EQ(got->status, 200);
  // A fallback is cached in the same way as a winner.
  EXPECT_EQ(data_->get_cached_dns(), "127.0.0.9");
  EXPECT_NE(log.text().find("[CONFIG_LOAD] A记录解析成功 sub.example.test -> 127.0.0.1 via DNS 127.0.0.9 elapsed="),
            std::string::npos)
      << log.text();
}

TEST_F(Fetch, RepliesOtherThanAJsonTwoHundred) {
  // The body is valid JSON on purpose: the null result must come from the status, not from a parse
  // error.
  plain_->route("/missing", [](const auto&, auto& c) { c.write(testlib::http_response(404, "{\"a\":1}")); });
  plain_->route("/broken", [](const auto&, auto& c) { c.write(testlib::http_response(500, "oops")); });
  plain_->route("/html", [](const auto&, auto& c) { c.write(testlib::http_response(200, "<html></html>")); });
  // The redirect is followed, so the caller sees the status and data of /config and not the 302.
  plain_->route("/moved", [](const auto&, auto& c) {
    c.write(testlib::http_response(302, "", {{"Location", "/config"}}));
  });
  plain_->route("/slow", [](const auto&, auto& c) {
    // The nine bytes arrive as 5, 3 and 1 with pauses between them, so the body must be collected
    // up to its declared length before it is parsed.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"k\":");
    c.pause(300);
    c.write("[1]");
    c.pause(300);
    c.write("}");
  });
  allow("127.0.0.1");  // even an allowlisted host gets no fallback for a reply
  struct Case {
    const char* path;
    int status;
    const char* data;
  };
  for (const Case& c : {Case{"/missing", 404, "null"}, Case{"/broken", 500, "null"}, Case{"/html", 200, "null"},
                        Case{"/moved", 200, R"({"dns":{"servers":[]},"log":{"level":"info"},"outbounds":[{"type":"direct"}]})"},
                        Case{"/slow", 200, R"({"k":[1]})"}}) {
    SCOPED_TRACE(c.path);
    auto got = run(fetch_config_with_optimal_dns(app_, plain_->base_url() + c.path, "ua"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, c.status);
    // Missing data is compared as the text "null", which lets one column hold both outcomes.
    EXPECT_EQ(got->data.value_or("null"), c.data);
  }
}

TEST_F(Fetch, NeitherAPathTokenNorALineBreakInTheAddressReachesTheLogAsSuch) {
  plain_->route("/link/s3cr3t", [](const auto&, auto& c) { c.write(testlib::http_response(200, "{}")); });
  const std::string port = std::to_string(plain_->port());
  LogCapture log;
  // A deep link can carry any text; the parser drops the line break, the
  // log shows it escaped on the one line of its record.
  auto got = run(fetch_config_with_optimal_dns(app_, "http://127.0.0.1\n:" + port + "/link/s3cr3t?flag=x", "ua"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->data.value_or("null"), "{}");
  const std::string text = log.text();
  // "/link/s3cr3t" is 12 bytes. A token can sit in the path as well as in the query, which is why
  // the length stands in for the path.
  EXPECT_NE(text.find("[CONFIG_LOAD] 开始请求 URL=http://127.0.0.1\\n:" + port + " (path 12 bytes) host=127.0.0.1"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  // The escaped form was found above; this makes sure that the raw line break is not in the log
  // too.
  EXPECT_EQ(text.find("\n:" + port), std::string::npos);
}

TEST_F(Fetch, ABodyBeyondSixtyFourMebibytesIsNotReadAndGivesNullData) {
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
  // Declares one byte more than the limit, and would send exactly that much to a client that kept
  // reading.
  plain_->route("/huge", [](const auto&, auto& c) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\nConnection: close\r\n\r\n["))
      return;
    const std::string block(1 << 20, ' ');
    // Starts at 1 for the bracket already sent. 64 blocks of 1 MiB then bring the total to the
    // declared limit plus one.
    for (std::size_t sent = 1; sent <= kLimit; sent += block.size())
      if (!c.write(block)) return;  // the client stopped reading
  });
  LogCapture log;
  auto got = run(fetch_config_with_optimal_dns(app_, plain_->base_url() + "/huge", "ua"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_FALSE(got->data.has_value());
  EXPECT_NE(log.text().find("[CONFIG_LOAD] body too large: reading stopped after "), std::string::npos) << log.text();
  // The limit is printed in bytes: 64 * 1024 * 1024 = 67108864.
  EXPECT_NE(log.text().find("(limit 67108864 bytes), data=null"), std::string::npos);
}

// A 200 whose body does not arrive whole says why, so that the interface
// can tell the user, and the log says so too. Two cases wait out the 30 s
// deadline of the request.
TEST_F(Fetch, ABodyThatDoesNotArriveWholeCarriesItsCause) {
  // Each route adds its own framing header, and the blank line that ends the headers, to this
  // shared start.
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  plain_->route("/chunked-huge", [head](const auto&, auto& c) {
    if (!c.write(head + "Transfer-Encoding: chunked\r\n\r\n")) return;
    // Chunk sizes are hexadecimal: 100000 is 1048576 bytes. 80 such chunks exceed the 64 MiB
    // limit, and as no length is declared the client can find out only by counting.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";  // 1 MiB each
    for (int i = 0; i < 80; ++i)
      if (!c.write(chunk)) return;  // the client stopped reading
    c.write("0\r\n\r\n");
  });
  plain_->route("/drip", [head](const auto&, auto& c) {
    if (!c.write(head + "Content-Length: 100\r\n\r\n")) return;
    // One byte a second keeps the connection active, so the timeout must come from the deadline of
    // the whole request and not from a gap between reads.
    for (int i = 0; i < 100 && c.pause(1000); ++i)
      if (!c.write("[")) return;
  });
  plain_->route("/length-held", [head](const auto&, auto& c) {
    // The 40 s pause outlasts the 30 s deadline while the connection stays open, so this is a
    // timeout and not a short body.
    if (c.write(head + "Content-Length: 1000\r\n\r\n{\"outbounds\":")) c.pause(40000);
  });
  plain_->route("/length-closed", [head](const auto&, auto& c) {
    // Returning ends the reply after 13 of the 1000 declared bytes, which makes it cut short.
    c.write(head + "Content-Length: 1000\r\n\r\n{\"outbounds\":");
  });
  plain_->route("/chunked-closed", [head](const auto&, auto& c) {
    c.write(head + "Transfer-Encoding: chunked\r\n\r\nc\r\n{\"outbounds\":\r\n");
  });
  struct Case {
    const char* path;
    const char* cause;
    const char* logged;
  };
  // The byte count is given where the server sends a fixed 13 bytes; for the dripped body it
  // depends on timing, so the expected text stops before it.
  for (const Case& c : {Case{"/chunked-huge", "too_large", "[CONFIG_LOAD] body too large: reading stopped after "},
                        Case{"/drip", "timeout", "[CONFIG_LOAD] body not read whole: timeout after "},
                        Case{"/length-held", "timeout", "[CONFIG_LOAD] body not read whole: timeout after 13 bytes"},
                        Case{"/length-closed", "cut_short", "[CONFIG_LOAD] body not read whole: cut_short after 13 bytes"},
                        Case{"/chunked-closed", "cut_short", "[CONFIG_LOAD] body not read whole: cut_short after "}}) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    auto got = run(fetch_config_with_optimal_dns(app_, plain_->base_url() + c.path, "ua"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_FALSE(got->data.has_value());
    EXPECT_EQ(got->body_error.value_or("none"), c.cause);
    const std::string wire = got->to_json().dump();
    // Fixes the wire format as well: bodyError follows status and is the last key of the object.
    EXPECT_NE(wire.find(std::string(R"(,"status":200,"bodyError":")") + c.cause + "\"}"), std::string::npos) << wire;
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
  // A body read whole carries no cause, and the reply keeps its three keys.
  auto whole = run(fetch_config_with_optimal_dns(app_, plain_->base_url() + "/config", "ua"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->body_error.has_value());
  EXPECT_EQ(whole->to_json().dump().find("bodyError"), std::string::npos);
}

// About 140 KB of brackets used to crash the process while the body was
// written out; now it is a body that cannot be read, with a warning.
TEST_F(Fetch, ABodyNestedTooDeeplyGivesNullDataAndAWarning) {
  // 70000 levels are far beyond the 512 that are accepted, and the brackets are balanced, so depth
  // is the sole fault of the body.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  // The body starts with a UTF-8 byte order mark. The depth warning below shows that reading gets
  // past it to the brackets.
  plain_->route("/deep", [deep](const auto&, auto& c) { c.write(testlib::http_response(200, "\xEF\xBB\xBF" + deep)); });
  LogCapture log;
  auto got = run(fetch_config_with_optimal_dns(app_, plain_->base_url() + "/deep", "ua"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_FALSE(got->data.has_value());
  EXPECT_NE(log.text().find("[WARN][quorlet_sing_box_lib::commands::config_fetch] [CONFIG_LOAD] body nested deeper than 512 levels"),
            std::string::npos)
      << log.text();
}

TEST_F(Fetch, EmptyUserAgentIsStillSent) {
  auto got = run(fetch_config_with_optimal_dns(app_, plain_->base_url() + "/config", ""));
  ASSERT_TRUE(got) << got.error();
  const auto requests = plain_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Tells a header that is present but empty from one that was left out, and guards the
  // dereference below.
  ASSERT_TRUE(requests[0].header("user-agent").has_value());
  EXPECT_EQ(*requests[0].header("user-agent"), "");
}

TEST_F(Fetch, ErrorsWithoutFallback) {
  // With the host allowed and an accelerator listening, a fallback would be possible, so the empty
  // request list at the end shows that these errors do not lead to one.
  allow("127.0.0.1");
  testlib::HttpServer accelerator("127.0.0.5", 443, test_ca().server);
  struct Case {
    std::string url;
    std::string user_agent;
    std::string error;
  };
  // The first three fail on the URL before there is a host to contact. The last has a good URL and
  // fails on the line break in the header value.
  const std::vector<Case> cases = {
      {"not a url", "ua", "relative URL without a base"},
      {"https://", "ua", "empty host"},
      {"mailto:someone", "ua", "missing host in URL"},
      {plain_->base_url() + "/config", "bad\r\nvalue", "failed to parse header value: User-Agent"},
  };
  for (const auto& c : cases) {
    auto got = run(fetch_config_with_optimal_dns(app_, c.url, c.user_agent));
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error);
  }
  // Another scheme is refused by the client itself (port 443 in the start line).
  LogCapture log;
  auto got = run(fetch_config_with_optimal_dns(app_, "gopher://127.0.0.1/x", "ua"));
  ASSERT_FALSE(got);
  // The error lacks the prefix that failed attempts carry, so a refused scheme can be told from a
  // failed connection.
  EXPECT_EQ(got.error().find("[CONFIG_LOAD]"), std::string::npos) << got.error();
  EXPECT_NE(log.text().find("host=127.0.0.1 port=443"), std::string::npos);
  EXPECT_TRUE(accelerator.requests().empty());
}

TEST_F(Fetch, TimeoutForHostNotOnTheAllowlist) {
  // Held for 40 s, past the 30 s deadline of the request, so this test takes about half a minute.
  origin_->route("/hang", [](const auto&, auto& c) { c.pause(40000); });
  LogCapture log;
  auto got = run(fetch_config_with_optimal_dns(app_, origin("sub.example.test") + "/hang", "ua"));
  ASSERT_FALSE(got);
  // The reason names the timeout and also why no second attempt followed: the host has no digest
  // on the list.
  EXPECT_EQ(got.error(), "[CONFIG_LOAD] PRIMARY_FAILED: TIMEOUT, domain not verified, accelerator disabled");
  EXPECT_NE(log.text().find("[CONFIG_LOAD] 主地址失败 reason=TIMEOUT primary_elapsed="), std::string::npos);
  EXPECT_NE(log.text().find("[CONFIG_LOAD] 方式=ACCELERATOR_UNAVAILABLE, 原因=域名未通过验证, 回退中止"), std::string::npos);
}

TEST_F(Fetch, AllowlistedHostFallsBackToTheAccelerator) {
  // The parent is listed, while the host fetched below is its subdomain.
  allow("example.test");
  // Port 443 because the accelerator base URL in SetUp names no port.
  testlib::HttpServer accelerator("127.0.0.5", 443, test_ca().server);
  accelerator.route("*", [](const auto&, auto& c) { c.write(testlib::http_response(200, R"({"via":"accelerator"})")); });
  LogCapture log;
  // Port 1 refuses: a connection failure of the direct attempt.
  auto got = run(fetch_config_with_optimal_dns(app_, "https://allowed.example.test:1/sub/c.json?token=t#frag", "ua"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->data.value_or("null"), R"({"via":"accelerator"})");
  const auto requests = accelerator.requests();
  // The number of requests is left open, and the last one is examined.
  ASSERT_FALSE(requests.empty());
  // The path starts with the digest of the full host, not of the listed parent, followed by the
  // original path and query. The port and the fragment are gone.
  EXPECT_EQ(requests.back().target, "/" + compute_sha256_hex("allowed.example.test") + "/sub/c.json?token=t");
  EXPECT_EQ(*requests.back().header("user-agent"), "ua");
  EXPECT_NE(log.text().find("[CONFIG_LOAD] 主地址失败 reason=CONNECT_ERROR("), std::string::npos);
  EXPECT_NE(log.text().find("[CONFIG_LOAD] 方式=FALLBACK_ACCELERATOR status=200 primary_reason=CONNECT_ERROR("),
            std::string::npos);

  // Replaces the catch-all route, so the same accelerator now answers with an error.
  accelerator.route("*", [](const auto&, auto& c) { c.write(testlib::http_response(500, "down")); });
  LogCapture log2;
  got = run(fetch_config_with_optimal_dns(app_, "https://allowed.example.test:1/sub", "ua"));
  ASSERT_TRUE(got) << got.error();
  // A reply from the accelerator counts as a result even with status 500: the caller gets the
  // status and null data, not an error.
  EXPECT_EQ(got->status, 500);
  EXPECT_FALSE(got->data.has_value());
  EXPECT_NE(log2.text().find("加速地址原因=HTTP_500 fallback_elapsed="), std::string::npos);
}

TEST_F(Fetch, AcceleratorUnreachableOrFailing) {
  allow("example.test");
  // No server is started at this address, so the accelerator cannot be reached at all.
  set_endpoints({{"dns_servers", {"127.0.0.2"}}, {"accelerator_base_url", "https://127.0.0.6"}});
  auto got = run(fetch_config_with_optimal_dns(app_, "https://allowed.example.test:1/sub", "ua"));
  ASSERT_FALSE(got);
  // rfind with position 0 tests for a prefix, since the details inside the parentheses vary.
  EXPECT_EQ(got.error().rfind("[CONFIG_LOAD] PRIMARY_FAILED: CONNECT_ERROR(", 0), 0u) << got.error();
  EXPECT_NE(got.error().find("), accelerator unreachable"), std::string::npos);

  // Reachable on 443 but the TLS certificate does not match: both fail.
  set_endpoints({{"dns_servers", {"127.0.0.2"}}, {"accelerator_base_url", "https://127.0.0.5"}});
  // A second CA issues a certificate for another name, so neither the issuer nor the name fits.
  netlib::TestCa other = netlib::make_test_ca(dir_ / "other-ca", {"nobody.test"}, {});
  testlib::HttpServer accelerator("127.0.0.5", 443, other.server);
  got = run(fetch_config_with_optimal_dns(app_, "https://allowed.example.test:1/sub", "ua"));
  ASSERT_FALSE(got);
  // The wording changes from "accelerator unreachable" to BOTH_FAILED because the accelerator
  // accepted the connection and the request to it then failed.
  EXPECT_EQ(got.error().rfind("[CONFIG_LOAD] BOTH_FAILED: primary=CONNECT_ERROR(", 0), 0u) << got.error();
  EXPECT_NE(got.error().find(", accelerator=CONNECT_ERROR("), std::string::npos);
}

TEST_F(Fetch, CachedResolverWhileTheEngineRuns) {
  // A running engine makes the fetch take the cached resolver and skip the race, so both the state
  // and the cache must be set before the call.
  set_engine_running();
  data_->set_cached_dns("127.0.0.3");
  resolver(3).set_answer("127.0.0.1");
  const int race_resolver_before = resolver(2).queries();
  LogCapture log;
  auto got = run(fetch_config_with_optimal_dns(app_, origin("sub.example.test") + "/config", "ua"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  // Resolver 2 is the sole entry in the race list, so an unchanged count proves that no race took
  // place.
  EXPECT_EQ(resolver(2).queries(), race_resolver_before);
  EXPECT_NE(log.text().find("source=cached server=127.0.0.3"), std::string::npos);
  EXPECT_NE(log.text().find("via DNS 127.0.0.3"), std::string::npos);
}

}  // namespace
}  // namespace nettest
