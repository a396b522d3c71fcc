// A subscription whose nodes the real core refuses (a type it does not know,
// a member of the wrong kind): the builder passes them on, so the start
// fails, and what the failure dialog shows, the core's output read back
// after "status-changed" with code 1, carries the core's own reason.
#include <filesystem>

#include "core/app_data.hpp"
#include "engine_fixture.hpp"

namespace varnox::testing {
namespace {

using engine::ProxyMode;
namespace fs = std::filesystem;

// The engine runs "sing-box" from its own executable's directory: the real
// core goes there, replaced atomically so a running copy is never written.
void place_real_core() {
  const char* real = std::getenv("VARNOX_REAL_CORE");
  ASSERT_NE(real, nullptr) << "VARNOX_REAL_CORE is not set (run through ctest -L realcore)";
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "sing-box";
  const fs::path part = beside.string() + ".part";
  fs::copy_file(real, part, fs::copy_options::overwrite_existing);
  fs::rename(part, beside);
}

// The configuration as the builder writes it for the given nodes.
json built_config(std::uint16_t mixed_port, const json& nodes) {
  json group = {{"tag", "DoreRudover"}, {"type", "selector"}, {"outbounds", {"auto"}}};
  json urltest = {{"tag", "auto"}, {"type", "urltest"}, {"outbounds", json::array()}};
  json outbounds = json::array({{{"tag", "direct"}, {"type", "direct"}}});
  for (const auto& node : nodes) {
    group["outbounds"].push_back(node["tag"]);
    urltest["outbounds"].push_back(node["tag"]);
  }
  outbounds.push_back(group);
  outbounds.push_back(urltest);
  for (auto node : nodes) {
    node["domain_resolver"] = "system";
    outbounds.push_back(node);
  }
  return {{"log", {{"level", "info"}, {"timestamp", false}}},
          {"dns", {{"servers", json::array({{{"tag", "system"}, {"type", "udp"}, {"server", "127.0.0.1"}, {"server_port", 53}}})}}},
          {"inbounds", json::array({{{"tag", "mixed"}, {"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}}})},
          {"route", {{"final", "DoreRudover"}, {"default_domain_resolver", "system"}}},
          {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9191"}, {"secret", "s3"}}}}},
          {"outbounds", outbounds}};
}

TEST_F(EngineLifecycle, NodesTheCoreRefusesFailTheStartWithTheCoresReasonInTheDialogText) {
  place_real_core();
  const json good = {{"tag", "good"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 1080}};
  struct Case {
    std::string name;
    json node;
    std::string reason;  // what the core's last line must say
  } cases[] = {
      {"a type the core does not know", {{"tag", "odd"}, {"type", "vmess2"}, {"server", "a.example"}},
       "outbounds[4]: unknown outbound type: vmess2"},
      {"a port given as text", {{"tag", "text-port"}, {"type", "trojan"}, {"server", "a.example"}, {"server_port", "443"}},
       "outbounds[4].server_port: json: cannot unmarshal string into Go struct field"},
      {"a member the type does not have", {{"tag", "extra"}, {"type", "shadowsocks"}, {"server", "a.example"}, {"uuid", "x"}},
       "outbounds[4].uuid: json: unknown field \"uuid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& data = app().state<core::AppData>();
    (void)data.read_cleared(false);
    (void)data.read_cleared(true);
    const std::size_t changes_before = payloads("status-changed").size();
    core_testing::write_file(config_path_, built_config(mixed_port_, json::array({good, c.node})).dump());
    (void)start(ProxyMode::ManualProxy);
    ASSERT_TRUE(wait_kind("failed", 20s)) << log_text();
    EXPECT_EQ(state_json()["reason"], "sing-box exited unexpectedly (code=1)");
    ASSERT_TRUE(core_testing::eventually([&] { return payloads("status-changed").size() > changes_before; }));
    EXPECT_EQ(payloads("status-changed").back(), json({{"code", 1}, {"signal", nullptr}}));
    // The two buffers the dialog reads: the core's standard error holds its
    // reason, naming the configuration file it refused.
    const std::string output = data.read_cleared(false);
    EXPECT_NE(output.find("FATAL[0000] decode config at " + config_path_.string() + ": " + c.reason), std::string::npos)
        << output;
    EXPECT_NE(today_core_log().find(c.reason), std::string::npos);
  }
}

}  // namespace
}  // namespace varnox::testing
