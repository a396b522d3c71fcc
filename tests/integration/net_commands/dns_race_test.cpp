// The resolver race and the UDP lookup against fake resolvers on loopback.
#include <chrono>

#include "commands/dns.hpp"
#include "platform/endpoints.hpp"
#include "net_fixture.hpp"

namespace nettest {
namespace {

using namespace varnox::commands;
using netlib::DnsMode;
using Clock = std::chrono::steady_clock;

// Adds nothing to the fixture and gives the race tests their own suite name. resolver(n) is the
// fake server whose address ends in n.
class DnsRace : public NetTest {};

TEST_F(DnsRace, FastestOfTwentyNineWins) {
  set_endpoints({{"dns_servers", resolver_addresses(29)}});
  // Gives delays from 155 to 295 ms, inside the half-second limit of a probe, so the plain
  // resolvers succeed but lose to number 18 at 20 ms.
  for (int n = 1; n <= 29; ++n) resolver(n).set_delay_ms(150 + 5 * n);
  for (int n = 1; n <= 4; ++n) resolver(n).set_mode(DnsMode::Silent);
  for (int n = 5; n <= 7; ++n) resolver(n).set_mode(DnsMode::WrongId);
  resolver(6).set_delay_ms(0);  // an instant reply with the wrong ID loses
  resolver(18).set_delay_ms(20);
  resolver(25).set_mode(DnsMode::NoAnswer);  // right ID, no answers: still a success
  resolver(25).set_delay_ms(60);
  LogCapture log;
  const std::string winner = run(get_best_dns_server());
  EXPECT_EQ(winner, "127.0.0.18");
  // The race returns with its winner while the other probes still run. 700 ms outlasts their
  // half-second limit, so the failures of silent resolvers are in the log before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // stragglers log on their own
  const std::string text = log.text();
  // The address is padded to twenty characters to line up the log, so the runs of spaces are part
  // of the expected text and differ with the length of the address.
  EXPECT_NE(text.find("✓ DNS 127.0.0.18           is selected as the optimal server"), std::string::npos) << text;
  EXPECT_NE(text.find("✓ DNS 127.0.0.18           responded successfully, latency: "), std::string::npos);
  EXPECT_NE(text.find("✗ DNS 127.0.0.1            failed or timed out"), std::string::npos);
  // Resolver 6 did reply, and at once; it is logged as failed because the ID was wrong.
  EXPECT_NE(text.find("✗ DNS 127.0.0.6            failed or timed out"), std::string::npos);
  EXPECT_NE(text.find("✓ DNS 127.0.0.25           responded successfully"), std::string::npos);
}

TEST_F(DnsRace, FallbackWhenNoneAnswersWithinHalfASecond) {
  set_endpoints({{"dns_servers", resolver_addresses(29)}});
  // Odd resolvers stay silent and even ones send a wrong ID, so neither kind may end the race
  // early or win it.
  for (int n = 1; n <= 29; ++n) resolver(n).set_mode(n % 2 ? DnsMode::Silent : DnsMode::WrongId);
  resolver(3).set_mode(DnsMode::Answer);
  resolver(3).set_delay_ms(900);  // answers, but after the probe gave up
  LogCapture log;
  const auto start = Clock::now();
  EXPECT_EQ(run(get_best_dns_server()), kNoResolver);
  const auto elapsed = Clock::now() - start;
  // The lower bound shows that the race waits out its half second, with 50 ms of timer slack. The
  // upper one shows that probes run side by side: 29 in turn would need 14.5 s.
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_NE(log.text().find("✗ All DNS servers failed, falling back to: 127.0.0.30          "), std::string::npos)
      << log.text();
}

// The fallback is an outside address like the others: built in, and
// replaced by the endpoints file.
TEST_F(DnsRace, TheFallbackResolverIsBuiltInAndOverridable) {
  set_endpoints({{"dns_servers", {"127.0.0.1"}}, {"dns_fallback_server", "127.0.0.9"}});
  resolver(1).set_mode(DnsMode::Silent);
  EXPECT_EQ(run(get_best_dns_server()), "127.0.0.9");
  // Without an override the built-in one is named (no lookup is made here).
  auto overrides = nlohmann::json{{"dns_servers", {"127.0.0.1"}}};
  // Loads the overrides directly, because set_endpoints yields kNoResolver as the fallback when a
  // test names none, which would hide the built-in address.
  varnox::platform::Endpoints::get().load_overrides_from(overrides);
  EXPECT_EQ(run(get_best_dns_server()), "223.5.5.5");
}

TEST_F(DnsRace, UnusableEntriesEndSilently) {
  // A host name and an IPv6 literal cannot be probed, but they must not hold up the usable entry.
  set_endpoints({{"dns_servers", {"dns.example", "::1", "127.0.0.2"}}});
  EXPECT_EQ(run(get_best_dns_server()), "127.0.0.2");
  // With no usable entry left the race must still end, and it gives the fallback.
  set_endpoints({{"dns_servers", {"dns.example", "::1"}}});
  EXPECT_EQ(run(get_best_dns_server()), kNoResolver);
}

TEST_F(DnsRace, CommandCachesAndReusesWhileRunning) {
  set_endpoints({{"dns_servers", resolver_addresses(3)}});
  // Slowing the two others makes resolver 2 the sure winner, so the results below can be fixed.
  resolver(1).set_delay_ms(200);
  resolver(3).set_delay_ms(200);
  EXPECT_EQ(run(get_optimal_local_dns_server(app_)), "127.0.0.2");
  EXPECT_EQ(data_->get_cached_dns(), "127.0.0.2");

  // Idle engine: a cached value does not stop a new race.
  data_->set_cached_dns("127.0.0.9");
  EXPECT_EQ(run(get_optimal_local_dns_server(app_)), "127.0.0.2");

  set_engine_running();
  // The cached address differs from what a race would return, so the result tells which of the two
  // was used.
  data_->set_cached_dns("127.0.0.9");
  // Counted from here because the two races above have already queried this resolver.
  const int before = resolver(2).queries();
  LogCapture log;
  EXPECT_EQ(run(get_optimal_local_dns_server(app_)), "127.0.0.9");
  EXPECT_EQ(resolver(2).queries(), before);  // no network traffic
  EXPECT_NE(log.text().find("sing-box is running, using cached DNS: 127.0.0.9"), std::string::npos);
}

class DnsLookup : public NetTest {};

// A reply that is good enough to win the race may still give no address here: NoAnswer yields
// nothing, and so does a truncated reply. With CnameThenA the lookup has to go past the alias to
// the address record.
TEST_F(DnsLookup, ReplyKinds) {
  resolver(2).set_answer("10.9.8.7");
  struct Case {
    DnsMode mode;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{DnsMode::Answer, "10.9.8.7"}, Case{DnsMode::CnameThenA, "10.9.8.7"},
                        Case{DnsMode::Truncated, std::nullopt}, Case{DnsMode::NoAnswer, std::nullopt}}) {
    resolver(2).set_mode(c.mode);
    auto got = run(resolve_a_record("sub.example.test", "127.0.0.2"));
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Asserting first that both sides agree keeps the dereferences below from touching an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->to_string(), *c.expected);
    }
  }
}

// Forged replies reach the socket first; the real one comes 100 ms later,
// within the same wait, and is the one taken.
TEST_F(DnsLookup, RepliesThatDoNotAnswerTheQueryAreIgnored) {
  resolver(2).set_answer("10.9.8.7");
  resolver(2).set_delay_ms(100);
  const std::vector<DnsMode> forgeries[] = {
      {DnsMode::WrongId}, {DnsMode::WrongQuestion}, {DnsMode::NotResponse},
      {DnsMode::WrongId, DnsMode::WrongQuestion, DnsMode::NotResponse}};
  for (const auto& decoys : forgeries) {
    // Mode times ten plus the number of decoys tells the single WrongId case from the combined
    // one, which starts with the same mode.
    SCOPED_TRACE(static_cast<int>(decoys.front()) * 10 + static_cast<int>(decoys.size()));
    // Decoys carry an address of their own, so accepting one shows up as a wrong value and not
    // merely as a lucky success.
    resolver(2).set_decoys(decoys, "6.6.6.6");
    auto got = run(resolve_a_record("sub.example.test", "127.0.0.2"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->to_string(), "10.9.8.7");
  }
}

TEST_F(DnsRace, AProbeWinsOnlyWithTheReplyToItsOwnQuery) {
  set_endpoints({{"dns_servers", resolver_addresses(2)}});
  // Resolver 1 sends only forgeries, at once; resolver 2 answers truly, later.
  resolver(1).set_mode(DnsMode::Silent);
  // Silent mode withholds the true reply but not the decoys, so resolver 1 would win at once if a
  // probe accepted one of them.
  resolver(1).set_decoys({DnsMode::NotResponse, DnsMode::WrongQuestion, DnsMode::WrongId});
  resolver(2).set_delay_ms(100);
  // The probe that should win gets a forgery as well and has to keep waiting for the real reply.
  resolver(2).set_decoys({DnsMode::WrongId});
  EXPECT_EQ(run(get_best_dns_server()), "127.0.0.2");
}

TEST_F(DnsLookup, UnbuildableQueriesSendNothing) {
  const int before = resolver(2).queries();
  // Each name breaks a rule of the DNS format: an empty label at the end or in the middle, a label
  // of 64 bytes where 63 is the maximum, or no label at all.
  for (const std::string& host : std::vector<std::string>{"trailing.dot.", "a..b", std::string(64, 'x') + ".test", ""}) {
    EXPECT_FALSE(run(resolve_a_record(host, "127.0.0.2"))) << host;
  }
  EXPECT_FALSE(run(resolve_a_record("sub.example.test", "not-an-ip")));
  EXPECT_EQ(resolver(2).queries(), before);
}

TEST_F(DnsLookup, SilentResolverTimesOutAfterFiveSeconds) {
  resolver(2).set_mode(DnsMode::Silent);
  const auto start = Clock::now();
  EXPECT_FALSE(run(resolve_a_record("sub.example.test", "127.0.0.2")));
  const auto elapsed = Clock::now() - start;
  // 100 ms of slack covers timer rounding; the upper bound leaves no room for a second full wait
  // of five seconds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(7000));
}

}  // namespace
}  // namespace nettest
