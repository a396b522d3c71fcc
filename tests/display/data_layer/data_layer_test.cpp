// The data layer in the real application: templates primed from loopback
// HTTPS through the page's HTTP service (trusting the test CA), a
// subscription imported through the backend's fetch, config.json built from
// it in one write, and the stand-in core started with that file in
// ManualProxy reaching running. The subscriber's token never reaches a log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app_process.hpp"
#include "testlib/http_server.hpp"
#include "netlib/test_ca.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Label of the window that holds the hook page. Labels matter to the backend: the bridge tests
// show a window called `other` being refused the event service that `sing-box-log` may use.
constexpr const char* kHookWindow = "sing-box-log";

// The directory is created on the first call and kept until the process ends, so the environment
// below and later callers get the same path.
const fs::path& install_dir() {
  static testlib::TempDir dir;
  return dir.path();
}

class InstalledApp : public ::testing::Environment {
 public:
  void SetUp() override {
    const fs::path dir = install_dir();
    fs::copy_file(fs::path(VARNOX_BINARY_DIR) / "src" / "varnox", dir / "varnox", fs::copy_options::overwrite_existing);
    fs::copy_file(FAKE_SING_BOX_PATH, dir / "sing-box", fs::copy_options::overwrite_existing);
    ::setenv("VARNOX_APP", (dir / "varnox").c_str(), 1);
  }
};
// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object, so it must not be deleted here.
const auto* const kInstalled = ::testing::AddGlobalTestEnvironment(new InstalledApp);

// A file that cannot be opened reads as an empty string, so callers see a failed comparison or
// parse rather than an error from here.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls every 50 ms on the steady clock, which changes of the system time do not affect. The
// condition is tested once more after the deadline, so one that came true during the last sleep
// still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// Binds to port 0 on loopback so that the kernel picks an unused port, then reads the choice back
// with getsockname. The socket is closed before returning, so the number is not reserved; take it
// shortly before it is needed.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Opens the data layer's hook page in a window of its own.
void open_data_page(AppProcess& app) {
  // The main page must be loaded before another window is created. The second wait then covers
  // both the hook object and the page's own ready mark, so calls made afterwards find varnoxData
  // in place.
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  app.op({{"op", "create"}, {"window", kHookWindow}, {"url", "data-test.html"}});
  app.wait_for("window.varnoxData !== undefined && document.getElementById('status').textContent === 'ready'", kHookWindow);
}

// Evaluates a JavaScript expression in the hook page and awaits it. A result arrives as `ok` and a
// thrown error as `err` with its message, so failures can be checked like values. Undefined
// becomes null, because JSON would otherwise drop the member. Strings placed in the expression
// should go through json(...).dump(), which quotes and escapes them.
json call(AppProcess& app, const std::string& expression) {
  return app.script("try { const v = await (" + expression +
                        "); return {ok: v === undefined ? null : v}; } catch (e) { return {err: String(e && e.message || e)}; }",
                    kHookWindow, std::chrono::seconds(60));
}

// Three usable nodes followed by three entries the build must leave out: a second node-0, a tor
// outbound that names an executable, and a selector. The test finds only node-0, node-1 and node-2
// added to the template's own outbounds.
json subscription() {
  json outbounds = json::array();
  for (int i = 0; i < 3; ++i)
    outbounds.push_back({{"tag", "node-" + std::to_string(i)}, {"type", "vless"}, {"server", "127.0.0.1"}, {"server_port", 1}});
  outbounds.push_back({{"tag", "node-0"}, {"type", "vless"}});
  outbounds.push_back({{"tag", "t"}, {"type", "tor"}, {"executable_path", "/bin/sh"}});
  outbounds.push_back({{"tag", "sel"}, {"type", "selector"}, {"outbounds", {"node-0"}}});
  return {{"outbounds", outbounds}};
}

// A remote "mixed" template: comments and a trailing comma, as the template
// endpoint serves them, and a marker member to recognise it by.
std::string remote_template() {
  // The listen port is 1 and DoreRudover lists just `auto`, so the test can tell that the build
  // has filled in the chosen port and the node tags.
  return R"({
  // served by the loopback template endpoint
  "log": {"level": "warn"},
  "dns": {"servers": [{"tag": "system", "type": "udp", "server": "1.1.1.1", "server_port": 53}]},
  "inbounds": [{"tag": "mixed", "type": "mixed", "listen": "127.0.0.1", "listen_port": 1}],
  "route": {"rules": [], "final": "DoreRudover"},
  "experimental": {},
  "outbounds": [
    {"tag": "direct", "type": "direct"},
    {"tag": "DoreRudover", "type": "selector", "outbounds": ["auto"]},
    {"tag": "auto", "type": "urltest", "outbounds": []},
  ],
  "remote_marker": "loopback-template",
})";
}

// Every outside address on loopback: the origin's CA trusted, templates from
// `template_base`, rule sets and the delay page on a closed port.
std::filesystem::path write_endpoints(const testlib::TempDir& work, const std::filesystem::path& ca_file,
                                      const std::string& template_base) {
  return work.write("endpoints.json", json{{"extra_ca_file", ca_file.string()},
                                           {"template_base_url", template_base},
                                           {"ruleset_base_url", "https://127.0.0.1:9"},
                                           {"urltest_url", "http://127.0.0.1:9/generate_204"},
                                           {"dns_servers", json::array({"127.0.0.1"})},
                                           {"dns_fallback_server", "127.0.0.1"}}
                                          .dump());
}

class DataLayerDisplay : public ::testing::Test {
 protected:
  SessionBus bus_;
};

// Follows one subscription the whole way: prime templates, import, store the settings, build
// config.json, start the core. The steps depend on this order, since the build reads the cached
// template and the selected subscription, and the start needs the file the build wrote.
TEST_F(DataLayerDisplay, ALoopbackSubscriptionBecomesConfigJsonThatStartsTheCore) {
  testlib::TempDir work;
  // The server part of the certificate goes to the origin and ca_file goes into the endpoint
  // table, which is how the application comes to trust this server.
  const auto ca = netlib::make_test_ca(work.path(), {"localhost"}, {"127.0.0.1"});
  testlib::HttpServer origin("127.0.0.1", 0, ca.server);
  const std::string token_path = "/api/v1/client/subscribe";
  // A distinctive value, so that searching the logs for it at the end cannot match unrelated text.
  const std::string token = "tok3nS3cr3t";
  // The headers supply the values checked in the stored row. Upload 100 plus download 200 gives
  // 300 used, the expiry of 2000000000 seconds is stored as 2000000000000 milliseconds, and
  // Loop%20Sub.json is decoded to "Loop Sub.json".
  origin.route(token_path, [&](const testlib::HttpRequest&, testlib::HttpConnection& connection) {
    connection.write(testlib::http_response(200, subscription().dump(),
                                           {{"content-type", "application/json"},
                                            {"subscription-userinfo", "upload=100; download=200; total=1000; expire=2000000000"},
                                            {"content-disposition", "attachment; filename=\"Loop%20Sub.json\""}}));
  });
  origin.route("/conf-template/raw/refs/heads/dev/conf/1.14/zh-cn/mixed-rules.jsonc",
               [&](const testlib::HttpRequest&, testlib::HttpConnection& connection) {
                 connection.write(testlib::http_response(200, remote_template()));
               });
  testlib::TempDir home;
  const auto endpoints = write_endpoints(work, ca.ca_file, origin.base_url() + "/conf-template");
  AppProcess app(bus_, {home.path(), {}, {{"VARNOX_ENDPOINTS_FILE", endpoints.string()}}});
  open_data_page(app);

  // The page got the endpoint table, the rule sets of the built-in templates follow it.
  EXPECT_EQ(call(app, "window.varnoxData.endpoint('ruleset_base_url')"), (json{{"ok", "https://127.0.0.1:9"}}));

  // Priming: the mixed template comes from loopback HTTPS; the other modes answer 404 and keep the built-in one.
  ASSERT_EQ(call(app, "window.varnoxData.primeTemplateCaches()"), (json{{"ok", "ok"}}));
  const auto cached = call(app, "window.varnoxData.loadTemplate('mixed')");
  ASSERT_TRUE(cached.contains("ok")) << cached.dump();
  EXPECT_EQ(cached["ok"]["remote_marker"], "loopback-template");
  const auto builtin_tun = call(app, "window.varnoxData.loadTemplate('tun')");
  // The built-in template shows the configured rule set base in front of its path, so the endpoint
  // table reached it as well.
  EXPECT_EQ(builtin_tun["ok"]["route"]["rule_set"][0]["url"], "https://127.0.0.1:9/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs");

  // Import through the backend's fetch.
  const std::string url = origin.base_url() + token_path + "?token=" + token;
  const auto imported = call(app, "window.varnoxData.importSubscription(" + json(url).dump() + ")");
  ASSERT_TRUE(imported["ok"].is_string()) << imported.dump() << app.output();
  const std::string identifier = imported["ok"];
  EXPECT_EQ(identifier.size(), 32u);
  // The subscription was parsed and stored by the data worker, off the page's main thread.
  EXPECT_EQ(call(app, "window.varnoxData.offThreadMode()"), (json{{"ok", "worker"}}));
  const auto rows = call(app, "window.varnoxData.listSubscriptions()");
  ASSERT_EQ(rows["ok"].size(), 1u) << rows.dump();
  EXPECT_EQ(rows["ok"][0]["name"], "Loop Sub.json");
  EXPECT_EQ(rows["ok"][0]["used_traffic"], 300);
  EXPECT_EQ(rows["ok"][0]["expire_time"], 2000000000000LL);

  // Build for ManualProxy and start the stand-in core with the file.
  const auto port = free_port();
  // Each value is written as JSON, so the port is stored as a number while the identifier and the
  // mode are stored as strings.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"selected_subscription_identifier", identifier}, {"proxy_mode_key", "manual"}, {"proxy_port_key", port}}) {
    ASSERT_EQ(call(app, "window.varnoxData.setStoreValue(" + json(key).dump() + ", " + value.dump() + ")"),
              (json{{"ok", nullptr}}));
  }
  const auto built = call(app, "window.varnoxData.syncConfigBuild()");
  ASSERT_TRUE(built["ok"].is_string()) << built.dump() << app.output();
  const fs::path config_file = built["ok"].get<std::string>();
  EXPECT_EQ(config_file, home.path() / ".config/cloud.quorlet.varnox/config.json");
  const auto config = json::parse(read(config_file));
  EXPECT_EQ(config["remote_marker"], "loopback-template");
  // The template had 1 here, so a match shows that the stored port was applied.
  EXPECT_EQ(config["inbounds"][0]["listen_port"], port);
  EXPECT_EQ(config["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9191");
  std::vector<std::string> tags;
  for (const auto& outbound : config["outbounds"]) tags.push_back(outbound["tag"]);
  // The template's three outbounds come first in their own order, followed by the nodes in
  // subscription order.
  EXPECT_EQ(tags, (std::vector<std::string>{"direct", "DoreRudover", "auto", "node-0", "node-1", "node-2"}));
  // The selector keeps its `auto` entry and gains one tag for each accepted node.
  EXPECT_EQ(config["outbounds"][1]["outbounds"], json::array({"auto", "node-0", "node-1", "node-2"}));
  // One write: no temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(config_file.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("config.json."), std::string::npos) << entry.path();

  // The secret is taken from the file just built, so the query uses the same one the core will be
  // started with. The answer must be false, since no core has been started yet.
  const auto secret = config["experimental"]["clash_api"]["secret"].get<std::string>();
  ASSERT_EQ(app.invoke("is_running", {{"secret", secret}}), (json{{"ok", false}}));
  ASSERT_EQ(app.invoke("start", {{"path", config_file.string()}, {"mode", "ManualProxy"}}), (json{{"ok", nullptr}}))
      << app.output();
  // The reply to start does not yet mean that the core is up, so the engine state is polled until
  // it says running.
  EXPECT_TRUE(eventually([&] { return app.invoke("get_engine_state")["ok"]["kind"] == "running"; })) << app.output();
  EXPECT_EQ(app.invoke("stop"), (json{{"ok", nullptr}}));

  // Gathered after the stop, from both the process output and the log file, so the searches below
  // cover the whole run.
  const std::string logs = app.output() + read(home.path() / ".local/share/cloud.quorlet.varnox/logs/Varnox.log");
  // This must be found for the token checks to mean anything: it shows that the import was logged,
  // so the token's absence is not due to an empty log.
  EXPECT_NE(logs.find("[import] fetch done status=200"), std::string::npos) << logs;
  // The worker's refusals reach the page's console.
  EXPECT_NE(logs.find("[CONFIG] Skipping duplicate outbound tag: node-0"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[CONFIG] Dropping outbound of type tor: t"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(token), std::string::npos) << "the subscription token reached a log";
  EXPECT_EQ(logs.find(token_path), std::string::npos) << "the subscription path reached a log";
}

// Larger than one message piece each way: the download's reply, the stored
// row and the row read back cross the bridge in pieces, and nothing is lost.
TEST_F(DataLayerDisplay, ASubscriptionOfSeveralMegabytesIsImportedAndBuiltWhole) {
  testlib::TempDir work;
  const auto ca = netlib::make_test_ca(work.path(), {"localhost"}, {"127.0.0.1"});
  testlib::HttpServer origin("127.0.0.1", 0, ca.server);
  constexpr int kNodes = 30000;
  json outbounds = json::array();
  // The tags hold characters of three and four UTF-8 bytes, and the notes hold quotes and
  // backslashes, so a piece boundary that damaged a character or an escape would show up in the
  // comparison.
  for (int i = 0; i < kNodes; ++i)
    outbounds.push_back({{"tag", "node-" + std::to_string(i) + " 🇯🇵 東京"}, {"type", "vless"}, {"server", "127.0.0.1"},
                         {"server_port", 1}, {"uuid", "6f1c4d2a-9a57-4e0b-b3a1-2d1f0c9e8a7b"}, {"note", "\"quoted\" \\ "}});
  const std::string body = json{{"outbounds", outbounds}}.dump();
  // Guards the premise of the test: the body must exceed 4,194,304 bytes, twice 2 MiB, or it might
  // no longer need several pieces.
  ASSERT_GT(body.size(), 2 * (2u << 20));
  origin.route("/sub", [&](const testlib::HttpRequest&, testlib::HttpConnection& connection) {
    connection.write(testlib::http_response(200, body, {{"content-type", "application/json"}}));
  });
  testlib::TempDir home;
  // The origin has no route under /missing, so it serves no template and the build works from the
  // built-in one.
  const auto endpoints = write_endpoints(work, ca.ca_file, origin.base_url() + "/missing");
  AppProcess app(bus_, {home.path(), {}, {{"VARNOX_ENDPOINTS_FILE", endpoints.string()}}});
  open_data_page(app);

  const auto imported = call(app, "window.varnoxData.importSubscription(" + json(origin.base_url() + "/sub").dump() + ")");
  ASSERT_TRUE(imported["ok"].is_string()) << imported.dump() << app.output();
  const std::string identifier = imported["ok"];
  const auto stored = call(app, "window.varnoxData.getSubscriptionConfig(" + json(identifier).dump() + ")");
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  // Compared as parsed values, so member order does not matter but a lost or altered node does.
  EXPECT_EQ(stored["ok"], json::parse(body));

  ASSERT_EQ(call(app, "window.varnoxData.setStoreValue('selected_subscription_identifier', " + json(identifier).dump() + ")"),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(call(app, "window.varnoxData.setStoreValue('proxy_mode_key', 'manual')"), (json{{"ok", nullptr}}));
  const auto built = call(app, "window.varnoxData.syncConfigBuild()");
  ASSERT_TRUE(built["ok"].is_string()) << built.dump() << app.output();
  const auto config = json::parse(read(built["ok"].get<std::string>()));
  // Three template outbounds and 30,000 nodes make 30,003. The selector below has `auto` and the
  // nodes, which makes 30,001.
  ASSERT_EQ(config["outbounds"].size(), 3u + kNodes);
  EXPECT_EQ(config["outbounds"][1]["outbounds"].size(), 1u + kNodes);
  auto last = outbounds.back();
  // The build adds this member to a node, so it is added to the expected value before comparing.
  // Checking the last node shows that the end of the list came through intact.
  last["domain_resolver"] = "system";
  EXPECT_EQ(config["outbounds"].back(), last);
}

TEST_F(DataLayerDisplay, ABrokenTemplateCacheFailsTheBuildAndLeavesConfigJsonAsItWas) {
  testlib::TempDir home;
  const fs::path config_dir = home.path() / ".config/cloud.quorlet.varnox";
  fs::create_directories(config_dir);
  // The text is not JSON, so a build that wrote the file could not leave it looking the same. The
  // temporary stream closes at the end of the statement, which puts the content on disk before the
  // application starts.
  std::ofstream(config_dir / "config.json") << "previous";
  AppProcess app(bus_, {home.path(), {}, {}});
  open_data_page(app);
  // The subscription is stored directly and has no outbounds, so no download is involved and the
  // broken template is left as the cause of the failure.
  ASSERT_EQ(call(app, "window.varnoxData.storeSubscription('s1', 'https://127.0.0.1:9/s', {outbounds: []})"),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(call(app, "window.varnoxData.setStoreValue('selected_subscription_identifier', 's1')"), (json{{"ok", nullptr}}));
  // The page supplies the cache key, so the test does not repeat how it is formed. The stored text
  // lacks its closing brace and cannot be parsed.
  ASSERT_EQ(call(app, "window.varnoxData.setStoreValue(window.varnoxData.templateCacheKey('mixed'), '{broken')"),
            (json{{"ok", nullptr}}));
  const auto failed = call(app, "window.varnoxData.syncConfigBuild()");
  ASSERT_TRUE(failed.contains("err")) << failed.dump();
  EXPECT_EQ(read(config_dir / "config.json"), "previous");
  // Restoring the template (as the template editor does) repairs the build.
  ASSERT_EQ(call(app, "window.varnoxData.setStoreValue(window.varnoxData.templateCacheKey('mixed'), "
                      "window.varnoxData.builtinTemplate('mixed'))"),
            (json{{"ok", nullptr}}));
  const auto built = call(app, "window.varnoxData.syncConfigBuild()");
  ASSERT_TRUE(built.contains("ok")) << built.dump();
  // With no nodes in the subscription, the selector holds `auto` alone. That the file parses at
  // all shows that the old content has been replaced.
  EXPECT_EQ(json::parse(read(config_dir / "config.json"))["outbounds"][1]["outbounds"], json::array({"auto"}));
}

}  // namespace
}  // namespace varnox::testing
