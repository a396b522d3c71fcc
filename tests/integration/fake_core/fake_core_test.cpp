// The stand-in core, driven as the engine and the interface drive the real
// one: its command line, output, exit statuses, signals, mixed inbound and
// control API. Everything runs over loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process_harness.hpp"
#include "testlib/http_server.hpp"

namespace {

using namespace core_testing;
using nlohmann::json;
using varnox::testlib::HttpConnection;
using varnox::testlib::HttpReply;
using varnox::testlib::HttpRequest;
using varnox::testlib::HttpServer;

// What the delay test and the proxied requests reach: 204 to every request.
HttpReply no_content(const HttpRequest&) { return HttpReply{204, "No Content"}; }

const std::string kCore = FAKE_SING_BOX_PATH;
// The same value goes into the configuration and into the header from auth(), so the two sides
// agree.
const std::string kSecret = "0123456789abcdef01234567";

// Both ports are picked when the struct is built, so each test gets its own pair and uses it for
// all its launches.
struct Ports {
  std::uint16_t mixed = free_port();
  std::uint16_t api = free_port();
};

// Tests patch this configuration by position: outbounds[1] must stay the selector and inbounds[0]
// the mixed inbound. The tag "node b/1" has a space and a slash so that names needing
// percent-encoding are covered.
json base_config(const Ports& ports, const TempDir& dir) {
  return json{
      {"log", {{"level", "info"}}},
      {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", ports.mixed}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}},
                                 {{"type", "selector"}, {"tag", "DoreRudover"}, {"outbounds", {"node-a", "node b/1", "auto"}}},
                                 {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"node-a", "node b/1"}}},
                                 {{"type", "vmess"}, {"tag", "node-a"}},
                                 {{"type", "block"}, {"tag", "node b/1"}}})},
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(ports.api)}, {"secret", kSecret}}}}},
      {"__test", {{"state_file", (dir / "state.json").string()}}}};
}

// The order of the fields matters. `config` is built from `ports` and `dir`, so it must follow
// them, and `core` comes last so that it is destroyed before the directory it runs in.
class FakeCore : public ::testing::Test {
 protected:
  TempDir dir;
  Ports ports;
  json config = base_config(ports, dir);
  std::unique_ptr<Child> core;

  std::string config_path() const { return (dir / "config.json").string(); }
  void write_config() { write_file(config_path(), config.dump(2)); }
  // Writes the current `config` before starting, so a test edits the JSON first and then launches.
  // The new Child is built before the old one is released. A test that launches twice must
  // therefore see the first core end, or both would want the same ports.
  void launch(bool disable_color = true) {
    write_config();
    std::vector<std::string> argv{kCore, "run", "-c", config_path()};
    if (disable_color) argv.push_back("--disable-color");
    core = std::make_unique<Child>(argv, Child::Options{{}, std::nullopt, false, dir.path()});
  }
  // Returns once the control API port accepts connections. A failed ASSERT leaves this helper and
  // marks the test as failed, but does not by itself end the calling test body.
  void launch_ready() {
    launch();
    ASSERT_TRUE(eventually([&] { return listening(ports.api); })) << core->err();
  }
  std::vector<std::string> auth() const { return {"Authorization: Bearer " + kSecret}; }
  // Exceptions are off in the parser, so text that is not valid JSON gives a discarded value
  // instead of a throw.
  json state() const {
    return json::parse(read_file(dir / "state.json"), nullptr, false);
  }
};

TEST(FakeCoreCommandLine, VersionTextHasTheVersionAsThirdWordOfTheFirstLine) {
  auto plain = run({kCore, "version"}, {});
  EXPECT_EQ(plain.code, 0);
  // Cuts at the first newline, as further lines such as Environment follow the version.
  auto first_line = plain.out.substr(0, plain.out.find('\n'));
  EXPECT_EQ(first_line, "sing-box version 1.14.1");
  EXPECT_NE(plain.out.find("\nEnvironment: "), std::string::npos);

  // The environment variable replaces the version in the same line, pre-release suffix included.
  auto chosen = run({kCore, "version"}, {{"FAKE_SING_BOX_VERSION=1.13.8-beta.1"}});
  EXPECT_EQ(chosen.out.substr(0, chosen.out.find('\n')), "sing-box version 1.13.8-beta.1");
}

// Every refusal ends with status 1, so the text on standard error is what tells the cases apart.
// The last case pairs an unknown flag with the broken file and expects the flag error, which shows
// that flags are checked before the configuration is read.
TEST(FakeCoreCommandLine, BadCommandLinesAndConfigurationsExitWithStatusOne) {
  TempDir dir;
  write_file(dir / "broken.json", "{ not json");
  struct Case {
    std::vector<std::string> argv;
    std::string stderr_part;
  } cases[] = {
      {{kCore}, "missing command"},
      {{kCore, "serve"}, "unknown command"},
      {{kCore, "run", "-c", (dir / "absent.json").string(), "--disable-color"}, "read config at"},
      {{kCore, "run", "-c", (dir / "broken.json").string(), "--disable-color"}, "decode config at"},
      {{kCore, "run", "-c", (dir / "broken.json").string(), "--colour"}, "unknown flag"},
  };
  for (const auto& c : cases) {
    auto r = run(c.argv, {});
    EXPECT_EQ(r.code, 1) << c.stderr_part;
    EXPECT_NE(r.err.find(c.stderr_part), std::string::npos) << r.err;
  }
}

// Runs the core twice on the same ports, with and without the flag. The first must have exited
// before the second launch, which the check of its exit code ensures.
TEST_F(FakeCore, LogLinesArePlainOnlyWithDisableColor) {
  launch_ready();
  core->signal(SIGTERM);
  EXPECT_EQ(core->exit_code(), 0);
  // The escape byte starts a terminal colour sequence, so its absence means plain text.
  EXPECT_EQ(core->err().find('\x1b'), std::string::npos);
  EXPECT_NE(core->err().find("INFO[0000] inbound/mixed[mixed]: tcp server started at 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(core->out(), "") << "the core writes its log to standard error only";

  launch(/*disable_color=*/false);
  ASSERT_TRUE(eventually([&] { return listening(ports.api); }));
  core->signal(SIGTERM);
  EXPECT_EQ(core->exit_code(), 0);
  EXPECT_NE(core->err().find('\x1b'), std::string::npos);
}

TEST_F(FakeCore, ControlApiRefusesRequestsWithoutTheSecret) {
  launch_ready();
  EXPECT_EQ(http_request(ports.api, "GET", "/proxies").status, 401);
  EXPECT_EQ(http_request(ports.api, "GET", "/proxies", {"Authorization: Bearer wrong"}).status, 401);
  // The right secret without the Bearer scheme is refused too.
  EXPECT_EQ(http_request(ports.api, "GET", "/proxies", {"Authorization: " + kSecret}).status, 401);
  auto ok = http_request(ports.api, "GET", "/proxies", auth());
  ASSERT_EQ(ok.status, 200);
  auto proxies = json::parse(ok.body)["proxies"];
  EXPECT_EQ(proxies["DoreRudover"]["type"], "Selector");
  EXPECT_EQ(proxies["DoreRudover"]["all"], json({"node-a", "node b/1", "auto"}));
  // Nothing has been chosen yet, so the selector stands on its first member.
  EXPECT_EQ(proxies["DoreRudover"]["now"], "node-a");
  EXPECT_EQ(proxies["auto"]["type"], "URLTest");
  EXPECT_EQ(proxies["node-a"]["type"], "VMess");
  // The API has its own type names: an outbound of type block is reported as Reject.
  EXPECT_EQ(proxies["node b/1"]["type"], "Reject");
  // The browser-side streams need a preflight answer without the secret.
  auto preflight = http_request(ports.api, "OPTIONS", "/logs");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.head.find("Access-Control-Allow-Headers: Content-Type, Authorization"), std::string::npos);
}

// The cases run in order against one core, so each expected `now` builds on the one before. The
// first picks "auto", the four refused requests leave it there, and the last moves to "node b/1".
// The group "auto" answers 400 even for its own member node-a, because it is a urltest and takes
// no manual choice.
TEST_F(FakeCore, SelectorChoiceChangesOnlyToAMemberOfASelector) {
  launch_ready();
  struct Case {
    std::string group, body;
    int status;
    std::string now_after;
  } cases[] = {
      {"DoreRudover", R"({"name":"auto"})", 204, "auto"},
      {"DoreRudover", R"({"name":"nowhere"})", 400, "auto"},
      {"DoreRudover", R"({"nam":"node-a"})", 400, "auto"},
      {"auto", R"({"name":"node-a"})", 400, "auto"},
      {"absent", R"({"name":"node-a"})", 404, "auto"},
      {"DoreRudover", R"({"name":"node b/1"})", 204, "node b/1"},
  };
  for (const auto& c : cases) {
    auto put = http_request(ports.api, "PUT", "/proxies/" + c.group, auth(), c.body);
    EXPECT_EQ(put.status, c.status) << c.group << " " << c.body;
    // Reads the selector back whichever group the request named, so a refused request to another
    // group is also shown to leave it alone.
    auto group = json::parse(http_request(ports.api, "GET", "/proxies/DoreRudover", auth()).body);
    EXPECT_EQ(group["now"], c.now_after) << c.body;
  }
}

// A WireGuard node is an endpoint in the file; the control API and the
// groups treat it as an outbound, as the real core does.
TEST_F(FakeCore, EndpointsAreNodesOfTheGroupsAndTheControlApi) {
  HttpServer server(no_content);
  config["endpoints"] = json::array({{{"type", "wireguard"}, {"tag", "wg"}, {"address", {"10.7.0.2/32"}}}});
  // Adds the endpoint to the selector's members; without this the PUT below would be refused as
  // naming a non-member. Both edits come before launch_ready(), which writes the file.
  config["outbounds"][1]["outbounds"].push_back("wg");
  launch_ready();
  auto proxies = json::parse(http_request(ports.api, "GET", "/proxies", auth()).body)["proxies"];
  EXPECT_EQ(proxies["wg"], json({{"type", "WireGuard"}, {"name", "wg"}, {"udp", true}, {"history", json::array()}}));
  EXPECT_EQ(http_request(ports.api, "PUT", "/proxies/DoreRudover", auth(), R"({"name":"wg"})").status, 204);
  // The delay is asked of the group, not of the node. As "wg" is the current choice, the
  // measurement lands in the history of "wg", which is read below.
  auto delay = http_request(ports.api, "GET",
                            "/proxies/DoreRudover/delay?url=https%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) +
                                "%2Fgenerate_204&timeout=5000",
                            auth());
  EXPECT_EQ(delay.status, 200) << delay.body;
  EXPECT_EQ(json::parse(http_request(ports.api, "GET", "/proxies/wg", auth()).body)["history"].size(), 1u);
}

// As the real core does, a plain-HTTP address is not taken: the core's own
// default HTTPS page is measured instead (never reached here). An HTTPS
// address is measured up to the TCP connection, as the stand-in speaks no TLS.
TEST_F(FakeCore, DelayTestMeasuresTheConnectionToAnHttpsAddress) {
  HttpServer server(no_content);
  launch_ready();
  auto url = [](const std::string& scheme, std::uint16_t port) {
    return scheme + "%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fgenerate_204";
  };

  auto ok = http_request(ports.api, "GET", "/proxies/node-a/delay?url=" + url("https", server.port()) + "&timeout=5000", auth());
  ASSERT_EQ(ok.status, 200) << ok.body;
  // A loopback connection can take less than a millisecond, yet the reported delay is at least 1.
  EXPECT_GE(json::parse(ok.body)["delay"].get<int>(), 1);
  // The history of the node holds the last measurement.
  auto node = json::parse(http_request(ports.api, "GET", "/proxies/node-a", auth()).body);
  EXPECT_EQ(node["history"].size(), 1u);

  // The statuses keep the causes apart: 400 for a missing or too large timeout, 404 for an unknown
  // node, 504 for a timeout that has run out, and 503 for a failed connection or a refused
  // destination. These cases follow the good measurement on purpose, as the last check needs a
  // history that was filled before.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      // A node name with a space and a slash, percent-encoded; it rejects.
      {"/proxies/node%20b%2F1/delay?url=" + url("https", server.port()) + "&timeout=5000", 503},
      {"/proxies/absent/delay?url=" + url("https", server.port()) + "&timeout=5000", 404},
      {"/proxies/node-a/delay?url=" + url("http", server.port()) + "&timeout=2000", 503},
      {"/proxies/node-a/delay?url=" + url("https", server.port()) + "&timeout=0", 504},
      {"/proxies/node-a/delay?url=" + url("https", free_port()) + "&timeout=2000", 503},
      // Never leaves the machine: refused before any connection.
      {"/proxies/node-a/delay?url=https%3A%2F%2F192.0.2.1%2F&timeout=2000", 503},
      {"/proxies/node-a/delay?url=" + url("https", server.port()), 400},
      {"/proxies/node-a/delay?url=" + url("https", server.port()) + "&timeout=40000", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(http_request(ports.api, "GET", c.target, auth()).status, c.status) << c.target;
  // Even the successful measurement sent no HTTP request, since it stops once the TCP connection
  // is made.
  EXPECT_TRUE(server.requests().empty());
  // A failed measurement forgets the last one.
  node = json::parse(http_request(ports.api, "GET", "/proxies/node-a", auth()).body);
  EXPECT_EQ(node["history"], json::array());
}

// Sends `request` through the mixed port and returns what came back.
std::string through_proxy(std::uint16_t port, const std::string& preamble, const std::string& request,
                          const std::string& expect_first) {
  // The result is always text: either the reply or a description of what went wrong. Callers test
  // for a status line at the start, so a failure shows up in their message.
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  send_all(fd, preamble);
  // The proxy's answer is awaited before the request is sent, and only as many bytes as the
  // expected prefix has are required: 12 for "HTTP/1.1 200".
  std::string first = recv_until(fd, [&](const std::string& t) { return t.size() >= expect_first.size(); });
  if (first.substr(0, expect_first.size()) != expect_first) {
    ::close(fd);
    return "unexpected: " + first;
  }
  send_all(fd, request);
  // This predicate never accepts, so reading does not stop at any particular text. Requests sent
  // this way carry "Connection: close" to let the reply end.
  std::string rest = recv_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  return rest;
}

TEST_F(FakeCore, MixedInboundProxiesHttpConnectPlainHttpAndSocks5ToLoopback) {
  HttpServer server(no_content);
  launch_ready();
  const std::string p = std::to_string(server.port());
  const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  auto connect = through_proxy(ports.mixed, "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n",
                               get, "HTTP/1.1 200");
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(connect.rfind("HTTP/1.1 204", 0), 0u) << connect;

  int fd = connect_to(ports.mixed);
  // Plain HTTP has no tunnel to open first: the request names the full address in its first line,
  // so it is sent directly and not with through_proxy().
  send_all(fd, "GET http://127.0.0.1:" + p + "/y HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  auto forwarded = recv_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  EXPECT_EQ(forwarded.rfind("HTTP/1.1 204", 0), 0u) << forwarded;

  // A SOCKS5 connect request: version 5, command 1 (connect), a reserved zero, address type 1
  // (IPv4), four address bytes and the port with its high byte first. Port 8080, or 0x1F90,
  // becomes 0x1F and 0x90.
  std::string socks_request = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(server.port() >> 8),
                               static_cast<char>(server.port() & 0xff)};
  fd = connect_to(ports.mixed);
  // The greeting offers one method, 0, for no authentication. The length is given because the text
  // holds a zero byte, at which a plain C string would end.
  send_all(fd, std::string("\x05\x01\x00", 3));
  auto method = recv_until(fd, [](const std::string& t) { return t.size() >= 2; });
  EXPECT_EQ(method, std::string("\x05\x00", 2));
  send_all(fd, socks_request);
  // With an IPv4 address the reply is 10 bytes: four of header, four of address and two of port.
  // Reading them here keeps them out of the HTTP reply read next.
  auto reply = recv_until(fd, [](const std::string& t) { return t.size() >= 10; });
  ASSERT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
  send_all(fd, get);
  auto socks = recv_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  EXPECT_EQ(socks.rfind("HTTP/1.1 204", 0), 0u) << socks;
  // One request for each way in: CONNECT, plain HTTP and SOCKS5.
  EXPECT_EQ(server.requests().size(), 3u);

  // Destinations off this machine are refused, not contacted.
  fd = connect_to(ports.mixed);
  // The address is from a range reserved for documentation, and the 403 is the core's own answer.
  send_all(fd, "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n");
  auto refused = recv_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
}

// Reads chunked lines from an open stream until `want` lines arrived.
std::vector<json> read_stream_lines(int fd, std::size_t want, const std::string& must_contain = {}) {
  std::vector<json> lines;
  std::string buffer;
  char chunk[4096];
  while (lines.size() < want) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A closed stream or a receive error ends the loop early with fewer lines than wanted, so
    // callers check the size.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos;
    // Takes out one object at a time, from its opening brace to the brace before a newline, and
    // skips the chunk framing around it. From "12\r\n{"up":0,"down":0}\n\r\n" it parses the object
    // and erases up to and including the newline, leaving "\r\n" ahead of the next chunk size.
    while ((pos = buffer.find("\n{")) != std::string::npos || (pos = buffer.find("}\n")) != std::string::npos) {
      auto open = buffer.find('{');
      auto close = buffer.find("}\n", open);
      // An object that has only partly arrived stays in the buffer until the next receive
      // completes it.
      if (open == std::string::npos || close == std::string::npos) break;
      auto value = json::parse(buffer.substr(open, close - open + 1), nullptr, false);
      buffer.erase(0, close + 2);
      // Lines without the wanted text are dropped and do not count towards `want`, so the outer
      // loop keeps reading past them.
      if (!value.is_discarded() && (must_contain.empty() || value.dump().find(must_contain) != std::string::npos))
        lines.push_back(value);
    }
  }
  return lines;
}

TEST_F(FakeCore, LogAndTrafficStreamsSendOneJsonObjectPerLine) {
  HttpServer server(no_content);
  launch_ready();
  int logs = connect_to(ports.api);
  send_all(logs, "GET /logs HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");
  // Waits for the response head, so that the log stream is open before the connection whose log
  // line is looked for.
  auto head = recv_until(logs, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  int traffic = connect_to(ports.api);
  send_all(traffic, "GET /traffic HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");

  const std::string p = std::to_string(server.port());
  auto connect = through_proxy(ports.mixed, "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n",
                               "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200");
  ASSERT_EQ(connect.rfind("HTTP/1.1 204", 0), 0u);

  // Other log lines may come first, so the filter names the destination with its port.
  auto log_lines = read_stream_lines(logs, 1, "inbound connection to 127.0.0.1:" + p);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0]["type"], "info");

  // Samples arrive every second; one of the first few carries the bytes.
  auto samples = read_stream_lines(traffic, 3);
  ASSERT_EQ(samples.size(), 3u);
  // Which sample carries the bytes depends on timing, so the three are added up before the check.
  std::uint64_t up = 0, down = 0;
  for (const auto& s : samples) {
    up += s["up"].get<std::uint64_t>();
    down += s["down"].get<std::uint64_t>();
  }
  EXPECT_GT(up, 0u);
  EXPECT_GT(down, 0u);
  ::close(logs);
  ::close(traffic);
  // Closed streams do not disturb the core.
  EXPECT_EQ(http_request(ports.api, "GET", "/proxies/auto", auth()).status, 200);
}

TEST_F(FakeCore, SighupReReadsTheConfigurationAndRebinds) {
  launch_ready();
  ASSERT_TRUE(listening(ports.mixed));
  // Moves the selector off its first member, so that a choice exists when the reload comes.
  ASSERT_EQ(http_request(ports.api, "PUT", "/proxies/DoreRudover", auth(), R"({"name":"auto"})").status, 204);
  const std::uint16_t moved = free_port();
  config["inbounds"][0]["listen_port"] = moved;
  config["outbounds"][1]["outbounds"] = {"auto", "node-a"};
  // The running core sees the edited JSON only after it is in the file and SIGHUP has been sent,
  // in this order.
  write_config();
  core->signal(SIGHUP);
  // Waits for both the reload counter and the new port, so the checks that follow look at the core
  // after its rebind.
  ASSERT_TRUE(eventually([&] { return state().value("reloads", 0) == 1 && listening(moved); }, 3000ms)) << core->err();
  EXPECT_FALSE(listening(ports.mixed));
  auto group = json::parse(http_request(ports.api, "GET", "/proxies/DoreRudover", auth()).body);
  EXPECT_EQ(group["all"], json({"auto", "node-a"}));
  EXPECT_EQ(group["now"], "auto");  // a choice that is still valid survives

  // A configuration that no longer parses keeps the core as it was.
  write_file(config_path(), "{ broken");
  core->signal(SIGHUP);
  // The error line is the sign that the second signal has been handled. Without this wait the next
  // checks could pass before the core had even looked at the broken file.
  ASSERT_TRUE(eventually([&] { return core->err().find("ERROR[") != std::string::npos; }));
  EXPECT_TRUE(listening(moved));
  // The counter covers successful reloads, so it stays at 1 after the failed one.
  EXPECT_EQ(state()["reloads"], 1);
  core->signal(SIGTERM);
  EXPECT_EQ(core->exit_code(), 0);
}

TEST_F(FakeCore, BindFailureIsFatalWithTheCoresWording) {
  // Occupies the mixed port before the core starts. The socket must stay open until the core has
  // exited, or the bind could succeed.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(ports.mixed);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // Uses launch() and not launch_ready(), as this core is expected to end and not to come up.
  launch();
  EXPECT_EQ(core->exit_code(), 1);
  EXPECT_NE(core->err().find("listen tcp 127.0.0.1:" + std::to_string(ports.mixed) + ": bind: address already in use"),
            std::string::npos)
      << core->err();
  ::close(holder);
}

TEST_F(FakeCore, TestKnobsCrashExitAndDieBySignal) {
  struct Case {
    json knobs;
    bool by_signal;
    // An exit status, or the signal number when `by_signal` is set. With no exit_code given, the
    // crash knob ends the core with status 1.
    int value;
  } cases[] = {
      {{{"crash_after_ms", 200}, {"exit_code", 3}}, false, 3},
      {{{"crash_after_ms", 200}, {"exit_code", 0}}, false, 0},
      {{{"crash_after_ms", 200}}, false, 1},
      {{{"crash_after_ms", 200}, {"crash_signal", 9}}, true, 9},
  };
  for (const auto& c : cases) {
    // Replaces the whole knob object, so no knob carries over from the case before. The state file
    // setting goes with it, and state() is not used here.
    config["__test"] = c.knobs;
    launch();
    // wait() hands back the raw status, which the W macros must decode; a signal number and an
    // exit code are stored differently in it.
    auto status = core->wait();
    ASSERT_TRUE(status.has_value());
    if (c.by_signal) {
      ASSERT_TRUE(WIFSIGNALED(*status)) << c.knobs.dump();
      EXPECT_EQ(WTERMSIG(*status), c.value);
    } else {
      ASSERT_TRUE(WIFEXITED(*status)) << c.knobs.dump();
      EXPECT_EQ(WEXITSTATUS(*status), c.value) << c.knobs.dump();
    }
  }
}

TEST_F(FakeCore, TestKnobIgnoreSigtermKeepsItRunning) {
  config["__test"]["ignore_sigterm"] = true;
  launch_ready();
  core->signal(SIGTERM);
  // An empty result after 500 ms means that the process has not ended.
  EXPECT_FALSE(core->wait(500ms).has_value());
  EXPECT_TRUE(listening(ports.api));
  core->signal(SIGKILL);
  // SIGKILL cannot be ignored. exit_code() gives -1 for a process ended by a signal.
  EXPECT_EQ(core->exit_code(), -1);
}

TEST_F(FakeCore, TestKnobsBindLateOrNever) {
  config["__test"]["bind_delay_ms"] = 700;
  launch();
  // Waits for the core to announce the delay. Otherwise the port check below could pass simply
  // because the process had not got that far.
  ASSERT_TRUE(eventually([&] { return core->err().find("test configuration: binding in 700 ms") != std::string::npos; }));
  EXPECT_FALSE(listening(ports.api));
  EXPECT_TRUE(eventually([&] { return listening(ports.api) && listening(ports.mixed); }));
  core->signal(SIGTERM);
  EXPECT_EQ(core->exit_code(), 0);

  // The new object drops the bind delay, so it has to name the state file again.
  config["__test"] = {{"never_bind", true}, {"state_file", (dir / "state.json").string()}};
  // The first core left this file behind. Removing it makes its return proof that the second core
  // has started and written its state.
  std::filesystem::remove(dir / "state.json");
  launch();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "state.json"); }));
  EXPECT_EQ(state()["bound"], false);
  // Allows a little time for a late bind, which a check made at once would miss.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(listening(ports.api));
  EXPECT_FALSE(listening(ports.mixed));
  core->signal(SIGTERM);
  EXPECT_EQ(core->exit_code(), 0);
}

TEST_F(FakeCore, TestKnobsFloodAndScriptedLines) {
  // 1 << 20 is 1048576 bytes for each stream, far more than a Linux pipe holds by default (65536).
  // The core can finish writing only while both pipes are being read.
  const std::uint64_t flood = 1 << 20;
  config["__test"]["flood_bytes"] = flood;
  config["__test"]["stderr_lines"] = {"FATAL[0000] listen tcp 127.0.0.1:7890: bind: address already in use"};
  config["__test"]["stdout_lines"] = {"scripted stdout line"};
  launch_ready();
  // Both streams must reach the full amount, so one that stalls behind the other is noticed.
  ASSERT_TRUE(eventually([&] { return core->out().size() >= flood && core->err().size() >= flood; }));
  EXPECT_NE(core->err().find("bind: address already in use\n"), std::string::npos);
  EXPECT_NE(core->out().find("scripted stdout line\n"), std::string::npos);
  // The API stays responsive while the flood is written.
  EXPECT_EQ(http_request(ports.api, "GET", "/proxies", auth()).status, 200);
  core->signal(SIGTERM);
  EXPECT_EQ(core->exit_code(), 0);
}

}  // namespace
