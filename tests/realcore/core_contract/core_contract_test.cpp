// The stand-in core against the real one: both run the same configuration
// and answer the same requests, and what the app reads from them must have
// the same shape (control API replies, version text, log lines, exit
// statuses, the bind-failure texts the monitor scans for). The stand-in
// stays for what the real core cannot be made to do; where the two differ,
// the real core is right.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "netlib/test_ca.hpp"
#include "process_harness.hpp"
#include "testlib/http_server.hpp"
#include "testlib/own_network.hpp"

namespace {

using namespace core_testing;
using nlohmann::json;
using varnox::testlib::HttpServer;

// A namespace of its own (loopback only) when the binary may make one, so the
// ports below are ours and nothing the cores try leaves the machine.
[[maybe_unused]] const bool kOwnNetwork = varnox::testlib::take_own_network();

const std::string kSecret = "0123456789abcdef01234567";

std::string real_core() {
  const char* path = std::getenv("VARNOX_REAL_CORE");
  return path ? path : "";
}

struct Core {
  std::string label;
  std::string binary;
};

std::vector<Core> both() { return {{"real", real_core()}, {"stand-in", FAKE_SING_BOX_PATH}}; }

// The configuration both run: the app's groups around a node that cannot
// connect, a direct node and a blocking one; the urltest group holds only
// the node that cannot connect, so its own checks (which the real core runs
// at start) never touch the delay history the requests below write.
json shared_config(std::uint16_t mixed, std::uint16_t api) {
  return json{
      {"log", {{"level", "info"}, {"timestamp", false}}},
      {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
      {"route", {{"final", "DoreRudover"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", kSecret}}}}},
      {"outbounds", json::array({
                        {{"type", "direct"}, {"tag", "direct"}},
                        {{"type", "selector"}, {"tag", "DoreRudover"}, {"outbounds", {"auto", "A", "B", "X"}}},
                        {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"A"}}, {"url", "https://127.0.0.1:1/generate_204"}},
                        {{"type", "socks"}, {"tag", "A"}, {"server", "127.0.0.1"}, {"server_port", 1}},
                        {{"type", "direct"}, {"tag", "B"}},
                        {{"type", "block"}, {"tag", "X"}},
                    })}};
}

// One core running in a directory of its own.
class Running {
 public:
  Running(const Core& core, const json& config, const std::vector<std::string>& env = {}) : core_(core) {
    write_file(dir_ / "config.json", config.dump());
    child_ = std::make_unique<Child>(std::vector<std::string>{core.binary, "run", "-c", (dir_ / "config.json").string(), "--disable-color"},
                                     Child::Options{env, std::nullopt, false, dir_.path()});
  }
  Child& child() { return *child_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  Core core_;
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// A reply reduced to what the app reads: status, content type, and the body
// (JSON where it is JSON) with the values that change between runs replaced.
json shape(const HttpReply& reply) {
  std::smatch type;
  std::string content_type;
  static const std::regex kType("\r\n[Cc]ontent-[Tt]ype: ([^\r\n]*)");
  if (std::regex_search(reply.head, type, kType)) content_type = type[1];
  json body = json::parse(reply.body, nullptr, false);
  std::function<void(json&)> mask = [&](json& value) {
    if (value.is_object()) {
      for (auto& [key, member] : value.items()) {
        if ((key == "delay" && member.is_number()) || (key == "time" && member.is_string())) member = "<" + key + ">";
        else mask(member);
      }
    } else if (value.is_array()) {
      for (auto& item : value) mask(item);
    }
  };
  if (!body.is_discarded()) mask(body);
  return json{{"status", reply.status}, {"content_type", content_type}, {"body", body.is_discarded() ? json(reply.body) : body}};
}

// The head and the first `count` lines of a line-delimited stream, read for
// at most `limit`; `after_request` runs once the request is sent (the real
// core sends the head of /logs only with its first line).
std::vector<std::string> stream_lines(std::uint16_t port, const std::string& path, std::size_t count,
                                      const std::function<void()>& after_request = {}, std::chrono::milliseconds limit = 5s) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSecret + "\r\n\r\n");
  if (after_request) after_request();
  std::string text;
  std::vector<std::string> lines;
  bool head_seen = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (lines.size() < count + 1 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (!head_seen) {
      auto end = text.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      lines.push_back(text.substr(0, end));  // the head first
      text.erase(0, end + 4);
      head_seen = true;
    }
    // Chunked: size lines and data lines; the data lines are JSON objects.
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n')) {
      std::string line = text.substr(0, nl);
      text.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.front() == '{') lines.push_back(line);
    }
  }
  ::close(fd);
  return lines;
}

std::vector<std::string> auth() { return {"Authorization: Bearer " + kSecret}; }

class CoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(real_core().empty()) << "VARNOX_REAL_CORE is not set (run through ctest -L realcore)";
    ca_ = netlib::make_test_ca(ca_dir_.path(), {"localhost"}, {"127.0.0.1"});
  }
  TempDir ca_dir_;
  netlib::TestCa ca_;
};

struct Step {
  std::string method;
  std::string target;  // "{page}" stands for the TLS page's port, "{plain}" for the plain one's
  std::string body;
  bool authorised = true;
};

// The requests the app makes, and the ones that go wrong, in one session:
// later steps see what earlier ones changed (selection, delay history).
// Delays are measured through nodes that connect directly: the stand-in
// speaks no proxy protocol, so it cannot tell a node whose server is down.
const std::vector<Step> kSession = {
    {"GET", "/version"},
    {"GET", "/proxies"},
    {"GET", "/proxies/DoreRudover"},
    {"GET", "/proxies/GLOBAL"},
    {"GET", "/proxies/nope"},
    {"GET", "/proxies", "", false},
    {"GET", "/proxies/B/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204&timeout=5000"},
    {"GET", "/proxies/B"},
    {"GET", "/proxies/B/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204&timeout=5000"},
    {"GET", "/proxies/B"},
    // A plain-HTTP address is not taken: the core's own default page is
    // measured instead (unreachable here), and the failure clears the history.
    {"GET", "/proxies/B/delay?url=http%3A%2F%2F127.0.0.1%3A{plain}%2Fgenerate_204&timeout=3000"},
    {"GET", "/proxies/B"},
    {"GET", "/proxies/X/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204&timeout=3000"},
    {"GET", "/proxies/nope/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204&timeout=3000"},
    {"GET", "/proxies/B/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204"},
    {"GET", "/proxies/B/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204&timeout=40000"},
    {"GET", "/proxies/B/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204&timeout=0"},
    {"PUT", "/proxies/DoreRudover", R"({"name":"B"})"},
    {"GET", "/proxies/DoreRudover"},
    {"GET", "/proxies/DoreRudover/delay?url=https%3A%2F%2F127.0.0.1%3A{page}%2Fgenerate_204&timeout=5000"},
    {"GET", "/proxies/B"},
    {"PUT", "/proxies/DoreRudover", R"({"name":"zz"})"},
    {"PUT", "/proxies/DoreRudover", "{}"},
    {"PUT", "/proxies/DoreRudover", "not json"},
    {"PUT", "/proxies/DoreRudover", R"({"name":5})"},
    {"PUT", "/proxies/auto", R"({"name":"B"})"},
    {"PUT", "/proxies/nope", R"({"name":"B"})"},
    {"GET", "/proxies/DoreRudover"},
};

std::string expand(std::string target, std::uint16_t page, std::uint16_t plain) {
  for (auto [key, port] : {std::pair<std::string, std::uint16_t>{"{page}", page}, {"{plain}", plain}})
    for (auto at = target.find(key); at != std::string::npos; at = target.find(key))
      target.replace(at, key.size(), std::to_string(port));
  return target;
}

struct Session {
  std::vector<json> replies;
  std::vector<std::string> traffic;  // head, then lines
  std::vector<std::string> logs;
};

TEST_F(CoreContract, ControlApiRepliesHaveTheSameShape) {
  HttpServer page("127.0.0.1", 0, ca_.server);
  page.route("/generate_204", [](const auto&, auto& c) { c.write(varnox::testlib::http_response(204, "")); });
  HttpServer plain(std::string("127.0.0.1"));
  plain.route("/generate_204", [](const auto&, auto& c) { c.write(varnox::testlib::http_response(204, "")); });
  std::map<std::string, Session> sessions;
  for (const auto& core : both()) {
    SCOPED_TRACE(core.label);
    const std::uint16_t mixed = free_port(), api = free_port();
    Running running(core, shared_config(mixed, api), {"SSL_CERT_FILE=" + ca_.ca_file.string()});
    ASSERT_TRUE(eventually([&] { return listening(api); }, 10s)) << running.child().err();
    // The urltest group's own first check, which fails, is over.
    std::this_thread::sleep_for(500ms);
    Session& session = sessions[core.label];
    for (const auto& step : kSession) {
      auto reply = http_request(api, step.method, expand(step.target, page.port(), plain.port()),
                                step.authorised ? auth() : std::vector<std::string>{}, step.body);
      session.replies.push_back(shape(reply));
    }
    session.traffic = stream_lines(api, "/traffic", 2);
    // A request through the mixed port once the log stream is open puts lines in it.
    std::thread client;
    session.logs = stream_lines(api, "/logs?level=info", 1, [&] {
      client = std::thread([mixed, &page] {
        std::this_thread::sleep_for(300ms);
        int fd = connect_to(mixed);
        if (fd < 0) return;
        send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(page.port()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        (void)recv_until(fd, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
        ::close(fd);
      });
    });
    if (client.joinable()) client.join();
    running.child().signal(SIGTERM);
    EXPECT_EQ(running.child().exit_code(), 0) << running.child().err();
  }
  const Session& real = sessions["real"];
  const Session& stand_in = sessions["stand-in"];
  ASSERT_EQ(real.replies.size(), kSession.size());
  ASSERT_EQ(stand_in.replies.size(), kSession.size());
  for (std::size_t i = 0; i < kSession.size(); ++i)
    EXPECT_EQ(stand_in.replies[i].dump(), real.replies[i].dump()) << kSession[i].method << " " << kSession[i].target;

  // The streams: a chunked JSON head, then one JSON object per line of the
  // same members (the payloads are each core's own).
  for (const auto* session : {&real, &stand_in}) {
    ASSERT_GE(session->traffic.size(), 3u);
    EXPECT_NE(session->traffic[0].find("Transfer-Encoding: chunked"), std::string::npos) << session->traffic[0];
    EXPECT_NE(session->traffic[0].find("Content-Type: application/json"), std::string::npos) << session->traffic[0];
    EXPECT_EQ(json::parse(session->traffic[1], nullptr, false), json({{"up", 0}, {"down", 0}})) << session->traffic[1];
    auto sample = json::parse(session->traffic[2]);
    EXPECT_TRUE(sample.is_object() && sample.size() == 2 && sample["up"].is_number_unsigned() && sample["down"].is_number_unsigned())
        << session->traffic[2];
    ASSERT_GE(session->logs.size(), 2u);
    EXPECT_NE(session->logs[0].find("Transfer-Encoding: chunked"), std::string::npos) << session->logs[0];
    for (std::size_t i = 1; i < session->logs.size(); ++i) {
      auto line = json::parse(session->logs[i], nullptr, false);
      EXPECT_TRUE(line.is_object() && line.size() == 2 && line["type"] == "info" && line["payload"].is_string()) << session->logs[i];
    }
  }
}

// What a finished run leaves: the exit status and its FATAL line (other
// lines of the core's own work may still come after it), for the
// configurations the monitor and the failure dialog meet.
struct Ending {
  int code;
  std::string fatal_line;
  std::vector<std::string> lines;
};

std::string result_lines(const Ending& ending) {
  std::string text;
  for (const auto& line : ending.lines) text += line + "\n";
  return text;
}

Ending run_to_end(const Core& core, const std::filesystem::path& config) {
  auto result = run({core.binary, "run", "-c", config.string(), "--disable-color"}, {}, 15s);
  Ending ending{result.code, {}, {}};
  std::istringstream in(result.err);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ending.lines.push_back(line);
  for (const auto& line : ending.lines)
    if (line.rfind("FATAL", 0) == 0 && ending.fatal_line.empty()) ending.fatal_line = line;
  EXPECT_EQ(result.out, "") << core.label << ": the core writes its log to standard error only";
  return ending;
}

TEST_F(CoreContract, RefusalsAndBindFailuresEndAlike) {
  TempDir dir;
  const std::uint16_t mixed = free_port(), api = free_port();
  const json good = shared_config(mixed, api);
  json unknown_type = good;
  unknown_type["outbounds"].push_back({{"type", "bogus"}, {"tag", "odd"}});
  json port_text = good;
  port_text["outbounds"][3]["server_port"] = "1080";
  struct Case {
    std::string name;
    std::optional<json> config;  // none: no file at all
    std::optional<std::uint16_t> taken;  // a port something else holds
    std::string fatal_line;              // its start, with {path}, {mixed} and {api}
  };
  const std::vector<Case> cases = {
      {"unknown outbound type", unknown_type, std::nullopt,
       "FATAL[0000] decode config at {path}: outbounds[6]: unknown outbound type: bogus"},
      {"port given as text", port_text, std::nullopt,
       "FATAL[0000] decode config at {path}: outbounds[3].server_port: json: cannot unmarshal string into Go "},
      {"no configuration file", std::nullopt, std::nullopt,
       "FATAL[0000] read config at {path}: open {path}: no such file or directory"},
      {"mixed port taken", good, mixed,
       "FATAL[0000] start service: start inbound/mixed[mixed]: listen tcp 127.0.0.1:{mixed}: bind: address already in use"},
      {"control port taken", good, api,
       "FATAL[0000] start service: finish-start clash server: external controller listen error: listen tcp "
       "127.0.0.1:{api}: bind: address already in use"},
  };
  auto fill = [&](std::string text, const std::filesystem::path& path) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{path}", path.string()},
                              {"{mixed}", std::to_string(mixed)}, {"{api}", std::to_string(api)}})
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) text.replace(at, key.size(), value);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::to_string(&c - cases.data()) + ".json");
    if (c.config) write_file(path, c.config->dump());
    HttpServer holder("127.0.0.1", c.taken.value_or(0));
    for (const auto& core : both()) {
      SCOPED_TRACE(core.label);
      const Ending ending = run_to_end(core, path);
      EXPECT_EQ(ending.code, 1);
      EXPECT_EQ(ending.fatal_line.substr(0, fill(c.fatal_line, path).size()), fill(c.fatal_line, path)) << result_lines(ending);
    }
  }
}

// The nodes measured before a first download: a core on a configuration of
// nodes and one latency group alone (no listener, no control API) reports
// each member of the group as it starts, in the line the app reads.
TEST_F(CoreContract, LatencyGroupReportsItsMembersAsItStarts) {
  HttpServer plain(std::string("127.0.0.1"));
  plain.route("/generate_204", [](const auto&, auto& c) { c.write(varnox::testlib::http_response(204, "")); });
  const json config{
      {"log", {{"level", "debug"}, {"timestamp", false}}},
      {"route", {{"final", "direct"}}},
      {"outbounds", json::array({
                        {{"type", "direct"}, {"tag", "direct"}},
                        {{"type", "direct"}, {"tag", "Node B"}},
                        {{"type", "urltest"}, {"tag", "measure"}, {"outbounds", {"Node B"}},
                         {"url", "http://127.0.0.1:" + std::to_string(plain.port()) + "/generate_204"}},
                    })}};
  const std::regex report(R"((^|\n)DEBUG\[\d{4}\] outbound/urltest\[measure\]: outbound Node B available: \d+ms\n)");
  for (const auto& core : both()) {
    SCOPED_TRACE(core.label);
    Running running(core, config);
    EXPECT_TRUE(eventually([&] { return std::regex_search(running.child().err(), report); }, 10s)) << running.child().err();
    running.child().signal(SIGTERM);
    EXPECT_EQ(running.child().exit_code(), 0);
  }
}

// The version text: the third word of the first line is the version the
// interface maps to its templates; the lines after it name the build.
TEST_F(CoreContract, VersionTextAndLogLinesHaveTheSameForm) {
  const std::regex line_form(R"(^(DEBUG|INFO|WARN|ERROR|FATAL)\[\d{4}\] \S.*$)");
  for (const auto& core : both()) {
    SCOPED_TRACE(core.label);
    auto version = run({core.binary, "version"}, {});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "sing-box version 1.14.1");
    EXPECT_NE(version.out.find("\n\nEnvironment: go"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("\nTags: "), std::string::npos) << version.out;

    const std::uint16_t mixed = free_port(), api = free_port();
    Running running(core, shared_config(mixed, api));
    ASSERT_TRUE(eventually([&] { return listening(api); }, 10s)) << running.child().err();
    ASSERT_TRUE(eventually([&] { return running.child().err().find("sing-box started (") != std::string::npos; }))
        << running.child().err();
    running.child().signal(SIGTERM);
    EXPECT_EQ(running.child().exit_code(), 0);
    std::istringstream err(running.child().err());
    std::size_t count = 0;
    for (std::string line; std::getline(err, line); ++count) EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    EXPECT_GE(count, 3u);
    EXPECT_NE(running.child().err().find("INFO[0000] inbound/mixed[mixed]: tcp server started at 127.0.0.1:" +
                                         std::to_string(mixed) + "\n"),
              std::string::npos);
    EXPECT_NE(running.child().err().find("INFO[0000] clash-api: restful api listening at 127.0.0.1:" + std::to_string(api) + "\n"),
              std::string::npos);
    EXPECT_EQ(running.child().out(), "");
  }
}

}  // namespace
