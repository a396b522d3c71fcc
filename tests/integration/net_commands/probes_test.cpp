// The probe commands against loopback pages, the stand-in core and a stub `ip`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "commands/network.hpp"
#include "net_fixture.hpp"
#include "testlib/http_server.hpp"

namespace nettest {
namespace {

using namespace varnox::commands;

class Probes : public NetTest {
 protected:
  // The base set-up runs first and installs default overrides; the set_endpoints call below then
  // replaces them. Port 0 lets the system pick a free port, so the URLs can be built only once the
  // server exists.
  void SetUp() override {
    NetTest::SetUp();
    server_ = std::make_unique<testlib::HttpServer>("127.0.0.1", 0);
    set_endpoints({{"captive_check_url", server_->base_url() + "/check"},
                   {"captive_redirect_endpoint", server_->base_url() + "/portal"}});
  }
  void answer(const std::string& path, int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The handler runs after answer() has returned, so it holds copies of the status and the
    // headers. Calling answer() again for a path changes the reply, which the tests below rely on.
    server_->route(path, [status, headers](const auto&, auto& c) { c.write(testlib::http_response(status, "", headers)); });
  }
  std::unique_ptr<testlib::HttpServer> server_;
};

TEST_F(Probes, CaptivePortalStatus) {
  struct Case {
    int status;
    int expected;
    bool logs;
  };
  // 200 means no portal (0), the redirects 302 and 307 mean a portal (1), and another status gives
  // -1 with a log line.
  for (const Case& c : {Case{200, 0, false}, Case{302, 1, false}, Case{307, 1, false}, Case{204, -1, true},
                        Case{404, -1, true}}) {
    SCOPED_TRACE(c.status);
    answer("/check", c.status, {{"Location", "http://portal.test/login"}});
    // Made anew in each round, so a line logged for an earlier status is not counted for this one.
    LogCapture log;
    EXPECT_EQ(run(check_captive_portal_status(app_)), c.expected);
    EXPECT_EQ(log.text().find("Unexpected status code: ") != std::string::npos, c.logs);
  }
  LogCapture log;
  answer("/check", 204);
  run(check_captive_portal_status(app_));
  EXPECT_NE(log.text().find("Unexpected status code: 204 No Content"), std::string::npos);
  // With nothing listening on port 1 the connection fails, which gives the same -1 as an
  // unexpected status.
  set_endpoints({{"captive_check_url", "http://127.0.0.1:1/check"}});
  EXPECT_EQ(run(check_captive_portal_status(app_)), -1);
}

TEST_F(Probes, CaptiveRedirectUrl) {
  const std::string endpoint = server_->base_url() + "/portal";
  // The Location value comes back as it was sent: a relative one is not resolved against the
  // endpoint.
  answer("/portal", 302, {{"Location", "/login?next=%2F"}});
  EXPECT_EQ(run(get_captive_redirect_url(app_)), "/login?next=%2F");
  // A Location that is present but empty is returned as the empty string, whereas a missing one,
  // next, falls back to the endpoint itself.
  answer("/portal", 302, {{"Location", ""}});
  EXPECT_EQ(run(get_captive_redirect_url(app_)), "");
  answer("/portal", 302);
  EXPECT_EQ(run(get_captive_redirect_url(app_)), endpoint);
  // The three bytes are one non-ASCII character in UTF-8. Such a header value is not used, and the
  // endpoint is returned instead.
  answer("/portal", 302, {{"Location", "http://portal.test/\xE4\xB8\xAD"}});
  EXPECT_EQ(run(get_captive_redirect_url(app_)), endpoint);
  answer("/portal", 200);
  LogCapture log;
  EXPECT_EQ(run(get_captive_redirect_url(app_)), endpoint);
  EXPECT_NE(log.text().find("Unexpected status code: 200 OK"), std::string::npos);
  set_endpoints({{"captive_redirect_endpoint", "http://127.0.0.1:1/portal"}});
  EXPECT_EQ(run(get_captive_redirect_url(app_)), "http://127.0.0.1:1/portal");
}

TEST_F(Probes, ProxySettingsOfTheEnvironmentAreIgnored) {
  answer("/check", 200);
  // Both variables name a port where nothing listens, so a client that obeyed them would fail to
  // connect and return -1 instead of 0.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  const int status = run(check_captive_portal_status(app_));
  // The environment belongs to the whole process, so it is cleared before the result is checked.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(status, 0);
}

TEST_F(Probes, ReachabilityThroughTheCoresMixedPort) {
  // The page presents the test CA's server certificate; set_endpoints passes that CA on through
  // extra_ca_file.
  testlib::HttpServer page("127.0.0.1", 0, test_ca().server);
  page.route("/generate_204", [](const auto&, auto& c) { c.write(testlib::http_response(204, "")); });
  set_endpoints({{"reachability_check_url", page.base_url() + "/generate_204"}});

  // No core listening on the mixed port.
  testlib::HttpServer placeholder("127.0.0.1", 0);
  const std::uint16_t mixed_port = placeholder.port() + 1;
  const nlohmann::json config = {
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
  std::ofstream(app_.paths().config_dir / "config.json") << config.dump();
  // The page is already up, so a probe that went to it directly would succeed here. The false
  // result shows that the mixed port is really used.
  EXPECT_FALSE(run(ping_google(app_)));

  const pid_t core = fork();
  if (core == 0) {
    const std::string path = (app_.paths().config_dir / "config.json").string();
    execl(FAKE_SING_BOX_PATH, "sing-box", "run", "-c", path.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the child at once, without running the rest of the
    // test or the parent's exit handlers a second time.
    _exit(127);
  }
  bool reachable = false;
  // The core needs time to open its port, so the probe is repeated: up to 50 tries with 100 ms
  // between them, about 5 seconds of waiting plus the probes' own time.
  for (int i = 0; i < 50 && !reachable; ++i) {
    reachable = run(ping_google(app_));
    if (!reachable) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Stopped and reaped before the expectations, so that no child is left behind and its port is
  // closed for the last probe.
  kill(core, SIGTERM);
  waitpid(core, nullptr, 0);
  EXPECT_TRUE(reachable);
  // A request recorded by the page shows that the success came from a real exchange with it.
  EXPECT_FALSE(page.requests().empty());

  page.route("/generate_204", [](const auto&, auto& c) { c.write(testlib::http_response(500, "")); });
  EXPECT_FALSE(run(ping_google(app_)));  // no core any more
}

TEST_F(Probes, LanAddressFromThePipeline) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream ip(bin / "ip");
    ip << "#!/bin/sh\n"
          "printf '    inet 127.0.0.1/8 scope host lo\\n    inet 192.0.2.7/24 brd 192.0.2.255 scope global eth0\\n'\n";
  }
  std::filesystem::permissions(bin / "ip", std::filesystem::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto with_stub = run(get_lan_ip(app_));
  {
    // Reopening the file replaces the script's text but keeps its mode, so it stays executable.
    std::ofstream ip(bin / "ip");
    ip << "#!/bin/sh\nprintf '    inet 127.0.0.1/8 scope host lo\\n'\n";
  }
  auto loopback_only = run(get_lan_ip(app_));
  std::filesystem::remove(bin / "ip");
  setenv("PATH", bin.string().c_str(), 1);  // no bash, no ip
  auto no_bash = run(get_lan_ip(app_));
  // PATH is put back before the ASSERTs, as a failing one returns from the test at once.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(with_stub) << with_stub.error();
  EXPECT_EQ(*with_stub, "192.0.2.7");
  ASSERT_TRUE(loopback_only);
  // Finding no address but loopback is a success with an empty string; a pipeline that cannot
  // start, as below, is an error.
  EXPECT_EQ(*loopback_only, "");
  EXPECT_FALSE(no_bash);
}

}  // namespace
}  // namespace nettest
