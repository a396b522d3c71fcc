// The allowlist against a real store file and a loopback HTTPS list server.
#include <chrono>
#include <fstream>

#include "commands/whitelist.hpp"
#include "net_fixture.hpp"
#include "testlib/http_server.hpp"

namespace nettest {
namespace {

using namespace varnox::commands;

// Whole seconds since the epoch, the unit the tests give updated_at, so an age can be written as a
// plain difference.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Works on the cache file itself. write_cache puts a chosen state on disk and reloads the store
// from it; file_content reads the disk again without the store, so a refresh has to have saved its
// result for a test to see it.
class Allowlist : public NetTest {
 protected:
  void write_cache(const nlohmann::json& content) {
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // the store below reads it.
    std::ofstream(app_.paths().data_dir / "whitelist_cache.json") << content.dump();
    auto store = open_whitelist_store(app_);
    // A failed ASSERT leaves this helper, not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->reload());
  }
  nlohmann::json file_content() {
    std::ifstream in(app_.paths().data_dir / "whitelist_cache.json");
    return nlohmann::json::parse(in);
  }
};

// Digests cannot be compared by suffix, so a subdomain passes when the digest of one of its
// parents is listed: a.b.example.test reaches example.test after two labels are dropped.
// other.test has no more than a child on the list, and notexample.test shares letters with an
// entry but no label boundary.
TEST_F(Allowlist, ParentDigestsAllowSubdomainDigestsDoNot) {
  write_cache({{"hashes", {compute_sha256_hex("example.test"), compute_sha256_hex("deep.other.test")}},
               {"updated_at", now_unix()}});
  EXPECT_TRUE(verify_hostname("example.test", app_));
  EXPECT_TRUE(verify_hostname("a.b.example.test", app_));
  EXPECT_TRUE(verify_hostname("deep.other.test", app_));
  EXPECT_FALSE(verify_hostname("other.test", app_));
  EXPECT_FALSE(verify_hostname("notexample.test", app_));
  EXPECT_FALSE(verify_hostname("", app_));
  EXPECT_FALSE(verify_hostname("example.test.", app_));  // trailing dot: other candidates
  // Built-in digests apply with any cache.
  EXPECT_TRUE(verify_hostname("x.sub.varnox.invalid", app_));
}

// An address on the list allows that address only: never a "host" that ends
// in it, and an entry that happens to be its last pieces ("0.1", "1") does
// not allow it either.
TEST_F(Allowlist, AnAddressEntryAllowsOnlyThatAddress) {
  // The digest of "0.1" is the trap here: dropping leading pieces from an address, as is done for
  // names, would arrive at it and allow every address that ends so.
  write_cache({{"hashes",
                {compute_sha256_hex("127.0.0.1"), compute_sha256_hex("[::1]"), compute_sha256_hex("0.1"),
                 compute_sha256_hex("example.test")}},
               {"updated_at", now_unix()}});
  struct Case {
    const char* host;
    bool allowed;
  };
  // What decides is whether the host ends like an address. A name with numeric labels in front
  // still matches through example.test, while x.0x7f.0.0.1 is refused although its last two pieces
  // are a listed entry.
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"x.127.0.0.1", false}, Case{"a.b.127.0.0.1", false},
                        Case{"10.127.0.0.1", false}, Case{"127.0.0.1.example.test", true},
                        Case{"10.0.0.1", false}, Case{"127.0.0.2", false}, Case{"[::1]", true},
                        Case{"[::2]", false}, Case{"x.[::1]", false}, Case{"[::ffff:127.0.0.1]", false},
                        Case{"127.0.0.1.", false}, Case{"x.0x7f.0.0.1", false}, Case{"1.example.test", true},
                        Case{"sub.example.test", true}}) {
    EXPECT_EQ(verify_hostname(c.host, app_), c.allowed) << c.host;
  }
}

TEST_F(Allowlist, LenientReading) {
  // Wrong types count as absent values, not as errors: a number gives no hashes and a text gives
  // no timestamp.
  write_cache({{"hashes", 5}, {"updated_at", "yesterday"}});
  EXPECT_TRUE(load_whitelist_hashes(app_).empty());
  EXPECT_FALSE(load_whitelist_timestamp(app_));
  // One element that is not a string voids the whole list, so "a" is not kept, and a negative time
  // is no timestamp.
  write_cache({{"hashes", {"a", 1}}, {"updated_at", -3}});
  EXPECT_TRUE(load_whitelist_hashes(app_).empty());
  EXPECT_FALSE(load_whitelist_timestamp(app_));
  write_cache({{"hashes", {"a", "b"}}, {"updated_at", 17}});
  EXPECT_EQ(load_whitelist_hashes(app_), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(load_whitelist_timestamp(app_), 17u);
}

// Adds a loopback HTTPS list server and points the remote URL at it. A test sets the reply with
// serve() before it starts a refresh.
class AllowlistRefresh : public Allowlist {
 protected:
  void SetUp() override {
    Allowlist::SetUp();
    // Port 0 lets the system pick a free port, so the URL can be built only once the server
    // exists.
    server_ = std::make_unique<testlib::HttpServer>("127.0.0.1", 0, test_ca().server);
    set_endpoints({{"allowlist_remote_url", server_->base_url() + "/lists/verified_subscriptions_sha256.txt"}});
  }
  void serve(int status, std::string body) {
    // Status and body are captured by value because the handler runs after serve() has returned.
    server_->route("/lists/verified_subscriptions_sha256.txt", [status, body](const auto&, auto& connection) {
      connection.write(testlib::http_response(status, body, {{"Content-Type", "text/plain"}}));
    });
  }
  std::unique_ptr<testlib::HttpServer> server_;
};

TEST_F(AllowlistRefresh, StaleCacheIsReplacedFromRemoteLines) {
  // An age of exactly 86400 seconds already counts as stale.
  write_cache({{"hashes", {"old"}}, {"updated_at", now_unix() - 86400}});
  // Covers both line endings, padding, an empty line and a line of blanks. Three entries remain,
  // trimmed, with their letter case kept.
  serve(200, "  aa11 \r\n\r\nbb22\r\n \t\nCC33\n");
  LogCapture log;
  run(refresh_whitelist_once(app_));
  const auto content = file_content();
  EXPECT_EQ(content["hashes"], nlohmann::json({"aa11", "bb22", "CC33"}));
  // The five seconds allow for the time between the save and this check.
  EXPECT_GE(content["updated_at"].get<std::int64_t>(), now_unix() - 5);
  EXPECT_NE(log.text().find("[WHITELIST] Cache is stale, fetching from remote..."), std::string::npos);
  EXPECT_NE(log.text().find("[WHITELIST] Fetched 3 entries from remote"), std::string::npos);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].method, "GET");
}

TEST_F(AllowlistRefresh, EmptyBodyReplacesTheCache) {
  write_cache({{"hashes", {"old"}}, {"updated_at", 1}});
  // A 200 with no lines is a valid list of zero entries, so the old hash must go and the time must
  // advance.
  serve(200, "");
  run(refresh_whitelist_once(app_));
  const auto content = file_content();
  EXPECT_EQ(content["hashes"], nlohmann::json::array());
  EXPECT_GE(content["updated_at"].get<std::int64_t>(), now_unix() - 5);
}

TEST_F(AllowlistRefresh, ServerErrorKeepsTheCache) {
  write_cache({{"hashes", {"old"}}, {"updated_at", 1}});
  serve(500, "boom");
  LogCapture log;
  run(refresh_whitelist_once(app_));
  // The whole file is compared, so the old time has to survive as well; the cache then still
  // counts as stale at the next refresh.
  EXPECT_EQ(file_content(), nlohmann::json({{"hashes", {"old"}}, {"updated_at", 1}}));
  EXPECT_NE(log.text().find("[WHITELIST] Remote returned unexpected status 500 Internal Server Error"),
            std::string::npos);
  EXPECT_NE(log.text().find("[WHITELIST] Remote fetch failed, retaining existing cache"), std::string::npos);
}

TEST_F(AllowlistRefresh, UnreachableRemoteKeepsTheCache) {
  write_cache({{"hashes", {"old"}}, {"updated_at", 1}});
  // Replaces the address from SetUp with a loopback port where no listener is expected, so the
  // connection itself fails.
  set_endpoints({{"allowlist_remote_url", "https://127.0.0.1:1/verified_subscriptions_sha256.txt"}});
  LogCapture log;
  run(refresh_whitelist_once(app_));
  EXPECT_EQ(load_whitelist_hashes(app_), std::vector<std::string>{"old"});
  EXPECT_NE(log.text().find("[WHITELIST] Remote fetch failed: "), std::string::npos);
}

TEST_F(AllowlistRefresh, FreshCacheIsNotFetched) {
  // The age is 86394 seconds, leaving about six seconds for the test to run before the entry would
  // turn stale.
  write_cache({{"hashes", {"old"}}, {"updated_at", now_unix() - 86399 + 5}});
  serve(200, "new");
  run(refresh_whitelist_once(app_));
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(load_whitelist_hashes(app_), std::vector<std::string>{"old"});
}

TEST_F(AllowlistRefresh, MissingCacheIsFetchedAtStart) {
  // The route must exist before the task is spawned, since the task may fetch at once. No cache is
  // written first.
  serve(200, "x1\n");
  spawn_whitelist_refresh_task(app_);
  // The fetch runs in the background, so the test polls for up to 100 times 50 ms, about five
  // seconds, and stops early once hashes appear.
  for (int i = 0; i < 100 && load_whitelist_hashes(app_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(load_whitelist_hashes(app_), std::vector<std::string>{"x1"});
}

TEST_F(Allowlist, DeepLinkVerification) {
  write_cache({{"hashes", {compute_sha256_hex("example.test")}}, {"updated_at", now_unix()}});
  LogCapture log;
  // The mixed-case host must be lowered before hashing, then matches through its parent. The three
  // calls after it fail for different reasons, each with its own log line.
  EXPECT_TRUE(run(verify_deep_link_url(app_, "https://Sub.Example.Test/s?token=1")));
  EXPECT_FALSE(run(verify_deep_link_url(app_, "https://elsewhere.test/")));
  EXPECT_FALSE(run(verify_deep_link_url(app_, "no url at all")));
  EXPECT_FALSE(run(verify_deep_link_url(app_, "mailto:someone")));
  const std::string text = log.text();
  EXPECT_NE(text.find("[deep-link] verify: hostname not on allowlist, apply=1 will be downgraded"), std::string::npos);
  EXPECT_NE(text.find("[deep-link] verify: URL parse failed"), std::string::npos);
  EXPECT_NE(text.find("[deep-link] verify: missing host"), std::string::npos);
}

}  // namespace
}  // namespace nettest
