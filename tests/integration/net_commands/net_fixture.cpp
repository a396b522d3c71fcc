/*
 * Sets up the loopback surroundings of the network command tests: fake resolvers and a test CA
 * kept for the whole process, and a temp directory, application handle and endpoint overrides for
 * the single test. SetUp creates the directories before the handle learns of them, then installs
 * the overrides and resets the resolvers. Resolver settings and overrides are global state that
 * outlives a test, so SetUp starts from defaults and TearDown clears the overrides again.
 */
#include "net_fixture.hpp"

#include <unistd.h>

#include "platform/endpoints.hpp"

namespace nettest {

namespace {
std::vector<std::unique_ptr<netlib::FakeDnsServer>>& fleet() {
  static std::vector<std::unique_ptr<netlib::FakeDnsServer>> servers = [] {
    std::vector<std::unique_ptr<netlib::FakeDnsServer>> out;
    for (int n = 1; n <= 29; ++n)
      out.push_back(std::make_unique<netlib::FakeDnsServer>("127.0.0." + std::to_string(n)));
    return out;
  }();
  return servers;
}
}  // namespace

// `n` counts from 1: resolver(5) is index 4, address 127.0.0.5. With 0 the index wraps to a huge
// value, and at() throws for that as it does for 30.
netlib::FakeDnsServer& resolver(int n) { return *fleet().at(static_cast<std::size_t>(n - 1)); }

void reset_resolvers() {
  for (auto& server : fleet()) {
    server->set_mode(netlib::DnsMode::Answer);
    server->set_delay_ms(0);
    server->set_answer("127.0.0.1");
    server->set_decoys({});
  }
}

std::vector<std::string> resolver_addresses(int count) {
  std::vector<std::string> out;
  for (int n = 1; n <= count; ++n) out.push_back("127.0.0." + std::to_string(n));
  return out;
}

const netlib::TestCa& test_ca() {
  // The process id in the directory name keeps test binaries that run at the same time apart.
  static const netlib::TestCa ca = netlib::make_test_ca(
      std::filesystem::temp_directory_path() / ("varnox-net-ca-" + std::to_string(getpid())),
      {"sub.example.test", "allowed.example.test", "other.test"}, {"127.0.0.1", "127.0.0.5"});
  return ca;
}

void NetTest::SetUp() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char name[] = "/tmp/varnox-net-XXXXXX";
  dir_ = mkdtemp(name);
  varnox::platform::AppPaths paths;
  paths.config_dir = dir_ / "config";
  paths.data_dir = dir_ / "data";
  paths.local_data_dir = paths.data_dir;
  paths.cache_dir = dir_ / "cache";
  paths.log_dir = dir_ / "logs";
  for (const auto& d : {paths.config_dir, paths.data_dir, paths.cache_dir, paths.log_dir})
    std::filesystem::create_directories(d);
  app_.set_paths(paths);
  data_ = std::make_shared<varnox::core::AppData>();
  app_.manage(data_);
  app_.manage(std::make_shared<varnox::engine::EngineStateCell>());
  set_endpoints(nlohmann::json::object());
  reset_resolvers();
}

void NetTest::TearDown() {
  varnox::platform::Endpoints::get().load_overrides_from(nlohmann::json::object());
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void NetTest::set_endpoints(nlohmann::json overrides) {
  overrides["extra_ca_file"] = test_ca().ca_file.string();
  // The built-in fallback resolver is outside: a race that nobody wins must
  // send its lookup to loopback (nothing listens there).
  if (!overrides.contains("dns_fallback_server")) overrides["dns_fallback_server"] = std::string(kNoResolver);
  varnox::platform::Endpoints::get().load_overrides_from(overrides);
}

void NetTest::set_engine_running() {
  // An ASSERT that fails here leaves this helper but not the test that called it.
  ASSERT_TRUE(varnox::engine::transition(app_, varnox::engine::IntentStart{"SystemProxy"}));
  ASSERT_TRUE(varnox::engine::transition(app_, varnox::engine::IntentMarkRunning{}));
  ASSERT_EQ(varnox::engine::snapshot(app_).kind(), "running");
}

}  // namespace nettest
