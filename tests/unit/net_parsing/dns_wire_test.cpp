// The DNS wire format: queries we build and replies we accept.
#include <gtest/gtest.h>

#include <set>

#include "commands/dns.hpp"
#include "netlib/fake_dns.hpp"

namespace varnox::commands {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Assembles DNS messages byte by byte and runs them through the reply parser, the query builder
// and the check that a reply belongs to its query. Small helpers return one section each and cat
// joins them in wire order: header, question, records. Many table cases change or cut a valid
// message in one place, so a failure points at one rule. The helpers write counts and lengths into
// the low byte alone, so these must stay below 256.
Bytes header(std::uint16_t ancount) { return {0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, static_cast<std::uint8_t>(ancount), 0, 0, 0, 0}; }
// The name foo.test as length-prefixed labels with a zero end, then type 1 (A) and class 1 (IN).
// It takes 14 bytes, from offset 12 to 25.
Bytes question() { return {3, 'f', 'o', 'o', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1}; }
// The default owner is a compression pointer to offset 12, where the question's name begins. Ten
// fixed bytes follow: type, class, a TTL of 60 and the data length.
Bytes record(std::uint16_t type, Bytes data, Bytes owner = {0xC0, 0x0C}) {
  Bytes out = owner;
  out.insert(out.end(), {0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(data.size())});
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ReplyCase {
  const char* name;
  Bytes reply;
  std::optional<std::string> expected;
};

TEST(DnsParser, TableOfCraftedReplies) {
  const Bytes a = record(1, {10, 1, 2, 3});
  const Bytes full_a = cat({header(1), question(), a});
  Bytes cut_rdata = full_a;
  // The length field still promises four bytes, but three remain.
  cut_rdata.resize(cut_rdata.size() - 1);
  // Seven of the ten fixed bytes follow the owner name.
  Bytes cut_fixed = cat({header(1), question(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0}});
  // Offsets used in the table: byte 5 is the low half of QDCOUNT, and the eleventh byte from the
  // end is the low half of the record's class, since the record is 16 bytes long and the class
  // ends at its sixth. The question given as a pointer sits at offset 12 and points to itself, so
  // a parser that followed it instead of stepping over it would never finish.
  const std::vector<ReplyCase> cases = {
      {"empty", {}, std::nullopt},
      {"exactly 12 bytes", header(1), std::nullopt},
      {"ANCOUNT 0 (name error)", cat({header(0), question(), a}), std::nullopt},
      {"one A record", full_a, "10.1.2.3"},
      {"CNAME before A", cat({header(2), question(), record(5, {3, 'c', 'd', 'n', 0}), a}), "10.1.2.3"},
      {"RDLENGTH 16 skipped, then A", cat({header(2), question(), record(1, Bytes(16, 7)), a}), "10.1.2.3"},
      {"RDLENGTH 3 only", cat({header(1), question(), record(1, {1, 2, 3})}), std::nullopt},
      {"AAAA only", cat({header(1), question(), record(28, Bytes(16, 1))}), std::nullopt},
      {"owner as full name", cat({header(1), question(), record(1, {9, 9, 9, 9}, {3, 'f', 'o', 'o', 0})}), "9.9.9.9"},
      {"question name as pointer", cat({header(1), {0xC0, 0x0C, 0, 1, 0, 1}, a}), "10.1.2.3"},
      {"A record data cut", cut_rdata, std::nullopt},
      {"fewer than 10 fixed bytes", cut_fixed, std::nullopt},
      {"question runs past end", cat({header(1), {3, 'f', 'o'}}), std::nullopt},
      {"label length past end", cat({header(1), {63, 'a'}}), std::nullopt},
      {"pointer cut after first byte", cat({header(1), {0xC0}}), std::nullopt},
      {"ANCOUNT larger than records", cat({header(3), question(), record(5, {0})}), std::nullopt},
      {"QDCOUNT 2 still skips one question", [&] { Bytes r = full_a; r[5] = 2; return r; }(), "10.1.2.3"},
      {"ID, flags and class ignored",
       [&] { Bytes r = full_a; r[0] = 0; r[1] = 0; r[3] = 0x83; r[r.size() - 11] = 3; return r; }(), "10.1.2.3"},
  };
  for (const auto& c : cases) {
    auto got = parse_dns_a_record(c.reply);
    SCOPED_TRACE(c.name);
    if (c.expected) {
      // ASSERT leaves the test here, so the empty optional is not dereferenced on the next line.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->to_string(), *c.expected);
    } else {
      // gtest evaluates the streamed text on failure alone, that is, when a value exists to print.
      EXPECT_FALSE(got.has_value()) << got->to_string();
    }
  }
}

TEST(DnsParser, AcceptsWhatTheFakeResolverSends) {
  auto query = build_dns_a_query("sub.example.test").value();
  const std::array<std::uint8_t, 4> ip{127, 0, 0, 9};
  using netlib::DnsMode;
  EXPECT_EQ(parse_dns_a_record(netlib::FakeDnsServer::make_reply(query, DnsMode::Answer, ip))->to_string(), "127.0.0.9");
  EXPECT_EQ(parse_dns_a_record(netlib::FakeDnsServer::make_reply(query, DnsMode::CnameThenA, ip))->to_string(),
            "127.0.0.9");
  EXPECT_FALSE(parse_dns_a_record(netlib::FakeDnsServer::make_reply(query, DnsMode::Truncated, ip)));
  EXPECT_FALSE(parse_dns_a_record(netlib::FakeDnsServer::make_reply(query, DnsMode::NoAnswer, ip)));
}

TEST(DnsQuery, WireLayout) {
  auto query = build_dns_query("Ab.c", 0xABCD);
  ASSERT_TRUE(query);
  // ID, then flags 0x0100 (recursion desired), one question and three zero counts. The name keeps
  // its capital A.
  const Bytes expected = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'A', 'b', 1, 'c', 0, 0, 1, 0, 1};
  EXPECT_EQ(*query, expected);

  auto probe = build_dns_query(DNS_PROBE_NAME, 0x1234);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->size(), 31u);  // 12 header + 15 name + 4
  EXPECT_EQ((*probe)[0], 0x12);
  EXPECT_EQ((*probe)[1], 0x34);
}

TEST(DnsQuery, LookupsCarryUnpredictableIds) {
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    auto query = build_dns_a_query("Ab.c").value();
    // The ID is big-endian, so the first byte is the high half.
    ids.insert(static_cast<std::uint16_t>(query[0] << 8 | query[1]));
    // Everything after the two ID bytes must be the same in each query.
    EXPECT_EQ(Bytes(query.begin() + 2, query.end()), Bytes({0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'A', 'b', 1, 'c', 0, 0, 1, 0, 1}));
  }
  // Random IDs may repeat, so asking for eight different ones could fail by chance. Two different
  // values already rule out a constant.
  EXPECT_GT(ids.size(), 1u);
}

// Only the reply to our own query counts: anything else that reaches the
// socket (stray, or forged by someone guessing) is not an answer.
TEST(DnsReply, AnswersOnlyItsOwnQuery) {
  const Bytes query = build_dns_query("Sub.example.test", 0x5A17).value();
  const std::array<std::uint8_t, 4> ip{10, 9, 8, 7};
  using netlib::DnsMode;
  const Bytes good = netlib::FakeDnsServer::make_reply(query, DnsMode::Answer, ip);
  // Each call alters its own copy, so one case cannot affect another.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes reply = good;
    reply[at] = value;
    return reply;
  };
  struct Case {
    const char* name;
    Bytes reply;
    bool answers;
  };
  // Byte 13 is the first letter of the name, after its length at 12; DNS names compare without
  // regard to case. Byte 1 is the low half of the ID, 0x17 in the query. The third byte from the
  // query's end is the low half of the type, and 28 is AAAA. A reply without an address still
  // passes, because the check is about whose reply it is, not what it says.
  const Case cases[] = {
      {"the reply", good, true},
      {"no answer, but ours", netlib::FakeDnsServer::make_reply(query, DnsMode::NoAnswer, ip), true},
      {"question echoed in another case", changed(13, 's'), true},
      {"another ID", netlib::FakeDnsServer::make_reply(query, DnsMode::WrongId, ip), false},
      {"ID half right", changed(1, 0x18), false},
      {"another name", netlib::FakeDnsServer::make_reply(query, DnsMode::WrongQuestion, ip), false},
      {"a query, not a response", netlib::FakeDnsServer::make_reply(query, DnsMode::NotResponse, ip), false},
      {"another type", changed(query.size() - 3, 28), false},
      {"no question", changed(5, 0), false},
      {"cut inside the question", Bytes(good.begin(), good.begin() + static_cast<long>(query.size()) - 1), false},
      {"header only", Bytes(good.begin(), good.begin() + 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_answers(query, c.reply), c.answers) << c.name;
}

TEST(DnsQuery, RefusesEmptyAndLongLabels) {
  const std::string label63(63, 'a');
  EXPECT_TRUE(build_dns_a_query(label63 + ".test"));
  // A label has at most 63 bytes, since the top two bits of the length byte mark pointers. The
  // last host has a label of 64; the others each contain an empty label, even the one with just a
  // trailing dot.
  for (const std::string& host : {std::string(), std::string("host."), std::string(".host"), std::string("a..b"),
                                 label63 + "a.test"}) {
    EXPECT_FALSE(build_dns_a_query(host)) << host;
  }
  // International names go on the wire byte for byte, unconverted.
  auto raw = build_dns_a_query("b\xC3\xBC.de");
  ASSERT_TRUE(raw);
  // Byte 12 is the first label's length. It counts bytes, not characters: b plus the two bytes of
  // ü.
  EXPECT_EQ((*raw)[12], 3);
}

TEST(DnsServerAddress, OnlyIpLiterals) {
  EXPECT_EQ(dns_server_endpoint("223.5.5.5")->port(), 53);
  EXPECT_TRUE(dns_server_endpoint("[::1]"));
  // An IPv6 address needs its brackets, as in the line above.
  EXPECT_FALSE(dns_server_endpoint("::1"));
  EXPECT_FALSE(dns_server_endpoint("dns.example"));
  EXPECT_FALSE(dns_server_endpoint("1.2.3"));
  EXPECT_FALSE(dns_server_endpoint(""));
}

TEST(DnsLatency, RustStyleText) {
  using namespace std::chrono;
  EXPECT_EQ(format_latency(nanoseconds(999)), "999ns");
  EXPECT_EQ(format_latency(microseconds(820)), "820µs");
  EXPECT_EQ(format_latency(nanoseconds(1'500'000)), "1.5ms");
  // The largest unit that leaves at least 1 before the point is used. The fraction keeps its
  // digits but drops trailing zeros, hence 1.5ms above and 2s below.
  EXPECT_EQ(format_latency(nanoseconds(12'345'678)), "12.345678ms");
  EXPECT_EQ(format_latency(seconds(2)), "2s");
  EXPECT_EQ(format_latency(nanoseconds(0)), "0ns");
}

}  // namespace
}  // namespace varnox::commands
