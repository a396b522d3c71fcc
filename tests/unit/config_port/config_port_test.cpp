// The mixed port read back from the generated core configuration, and the
// ports a start clears.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/common/core_ports.hpp"

namespace varnox::engine {
namespace {
namespace fs = std::filesystem;

class MixedProxyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnox-config-port-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    platform::AppPaths paths;
    paths.config_dir = dir_;
    app_.set_paths(paths);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_config(const std::string& text) {
    std::ofstream(dir_ / "config.json", std::ios::binary | std::ios::trunc) << text;
  }
  static std::string with_inbounds(const std::string& inbounds) {
    return R"({"log":{},"inbounds":)" + inbounds + R"(,"outbounds":[]})";
  }
  static std::string mixed_with_port(const std::string& port_json) {
    return with_inbounds(R"([{"type":"mixed","tag":"mixed","listen":"127.0.0.1","listen_port":)" + port_json + "}]");
  }

  fs::path dir_;
  platform::AppHandle app_;
};

TEST_F(MixedProxyPort, ListenPortTable) {
  struct Case {
    std::string port_json;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      {"7890", 7890}, {"1", 1},          {"65535", 65535}, {"0", 6789},      {"70000", 6789},
      {"65536", 6789}, {"-1", 6789},     {"7890.5", 6789}, {"7890.0", 6789}, {"7.89e3", 6789},
      {"\"7890\"", 6789}, {"null", 6789}, {"true", 6789},  {"[7890]", 6789}, {"18446744073709551616", 6789},
  };
  for (const auto& c : cases) {
    write_config(mixed_with_port(c.port_json));
    EXPECT_EQ(mixed_proxy_port(app_), c.expected) << "listen_port: " << c.port_json;
  }
}

TEST_F(MixedProxyPort, InboundsTable) {
  struct Case {
    std::string config;
    std::uint16_t expected;
  };
  const std::vector<Case> cases = {
      // The first inbound is of type mixed but tagged otherwise; the second qualifies.
      {with_inbounds(R"([{"type":"mixed","tag":"socks-in","listen_port":1080},)"
                     R"({"type":"mixed","tag":"mixed","listen_port":7890}])"),
       7890},
      // The first qualifying entry wins.
      {with_inbounds(R"([{"type":"mixed","tag":"mixed","listen_port":2000},)"
                     R"({"type":"mixed","tag":"mixed","listen_port":3000}])"),
       2000},
      // An entry that does not qualify is skipped, not fatal.
      {with_inbounds(R"([{"type":"mixed","tag":"mixed","listen_port":0},)"
                     R"({"type":"mixed","tag":"mixed","listen_port":4000}])"),
       4000},
      {with_inbounds(R"([{"type":"tun","tag":"mixed","listen_port":5000}])"), 6789},
      {with_inbounds(R"([{"type":"mixed","listen_port":5000}])"), 6789},
      {with_inbounds(R"([{"type":"mixed","tag":"mixed"}])"), 6789},
      {with_inbounds(R"(["mixed", 7, null])"), 6789},
      {with_inbounds("[]"), 6789},
      {with_inbounds(R"({"type":"mixed","tag":"mixed","listen_port":7890})"), 6789},
      {R"({"outbounds":[]})", 6789},
      {"[]", 6789},
      {"not json", 6789},
      {"", 6789},
  };
  for (const auto& c : cases) {
    write_config(c.config);
    EXPECT_EQ(mixed_proxy_port(app_), c.expected) << "config: " << c.config;
  }
}

TEST_F(MixedProxyPort, MissingOrUnreadableFileGivesDefault) {
  EXPECT_EQ(mixed_proxy_port(app_), 6789);  // no config.json yet

  fs::create_directory(dir_ / "config.json");  // a directory cannot be read as text
  EXPECT_EQ(mixed_proxy_port(app_), 6789);
  fs::remove(dir_ / "config.json");

  platform::AppHandle no_dirs;  // configuration directory never resolved
  EXPECT_EQ(mixed_proxy_port(no_dirs), 6789);
}

TEST_F(MixedProxyPort, ReadsTheFileAfreshEachTime) {
  write_config(mixed_with_port("7890"));
  EXPECT_EQ(mixed_proxy_port(app_), 7890);
  write_config(mixed_with_port("7891"));
  EXPECT_EQ(mixed_proxy_port(app_), 7891);
}

TEST(PortsToFree, Table) {
  EXPECT_EQ(ports_to_free(6789), (std::vector<std::uint16_t>{6789, 9191}));
  EXPECT_EQ(ports_to_free(7890), (std::vector<std::uint16_t>{7890, 9191}));
  EXPECT_EQ(ports_to_free(9191), (std::vector<std::uint16_t>{9191}));
  EXPECT_EQ(ports_to_free(1), (std::vector<std::uint16_t>{1, 9191}));
}

// The port is kept while config.json stays as it was read, and read again
// whenever the file changes: also when a settled file is replaced (as the
// builder does, by a rename) with one of the same size and the same time.
TEST(MixedProxyPortCache, ReadsAgainWhateverChanged) {
  char pattern[] = "/tmp/varnox-config-port-cache-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  platform::AppPaths paths;
  paths.config_dir = dir;
  platform::AppHandle app;
  app.set_paths(paths);
  const auto config = [](const char* port) {
    return std::string(R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":)") + port + "}]}";
  };
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto write_settled = [&](const fs::path& file, const char* port) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << config(port);
    fs::last_write_time(file, past);
  };

  write_settled(dir / "config.json", "7890");
  EXPECT_EQ(mixed_proxy_port(app), 7890);
  EXPECT_EQ(mixed_proxy_port(app), 7890);  // settled: kept

  // Replaced by a rename: same size, same time, another file.
  write_settled(dir / "config.json.part", "7891");
  fs::rename(dir / "config.json.part", dir / "config.json");
  EXPECT_EQ(mixed_proxy_port(app), 7891);

  // Rewritten in place with the same size, its time moved on.
  std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << config("7892");
  EXPECT_EQ(mixed_proxy_port(app), 7892);

  // Gone: the default, and a new file is read.
  fs::remove(dir / "config.json");
  EXPECT_EQ(mixed_proxy_port(app), 6789);
  write_settled(dir / "config.json", "7893");
  EXPECT_EQ(mixed_proxy_port(app), 7893);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnox::engine
