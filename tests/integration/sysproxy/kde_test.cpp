// The library on KDE, against the real kreadconfig5/kwriteconfig5 on a
// temporary kioslaverc, and recording stubs for the version 6 tools.
#include <gtest/gtest.h>

#include "sysproxy/linux.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tool_sandbox.hpp"

namespace varnox::sysproxy {
namespace {

using testing::ToolSandbox;

// Checks that proxy settings stored as kioslaverc entries come back unchanged, and pins down which
// tool is started with which arguments. A write sets ProxyType, then one entry per scheme, then
// NoProxyFor, and a full read visits the same keys in the same order. Two environment variables
// steer the path: XDG_CURRENT_DESKTOP, set by the fixture, and KDE_SESSION_VERSION, which picks
// between the version 5 and version 6 tools. The kde_get and kde_set helpers run the real version
// 5 tools by full path, so they leave the stubs' log alone.
constexpr const char* kBypass = "localhost,127.0.0.1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,172.29.0.0/16,::1";

Sysproxy engine_proxy(std::uint16_t port) { return Sysproxy{true, "127.0.0.1", port, kBypass}; }

class KdeProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::real_tool("kreadconfig5").empty() || testing::real_tool("kwriteconfig5").empty()) {
      GTEST_SKIP() << "kreadconfig5/kwriteconfig5 are not installed";
    }
    // The sandbox constructor unset this variable, and without it the library would use gsettings.
    // KDE_SESSION_VERSION stays unset, so a test gets the version 5 tools until it sets that
    // variable to 6.
    sandbox_.set_env("XDG_CURRENT_DESKTOP", "KDE");
  }

  // Version 6 tools that record their runs and act through the version 5 ones.
  void install_version6_stubs() {
    // The wrappers start the version 5 programs by full path, so version 6 need not be installed,
    // and a wrapper that also sits on kwriteconfig5 does not log the same write twice.
    sandbox_.recording_wrapper("kreadconfig6", "kreadconfig5");
    sandbox_.recording_wrapper("kwriteconfig6", "kwriteconfig5");
  }

  // The complete argument list expected of one kwriteconfig run. The key sits at index 5 and the
  // value at index 6; Proxy Settings must stay one element despite its space.
  std::vector<std::string> write_args(const std::string& key, const std::string& value) const {
    return {"--file", sandbox_.kioslaverc().string(), "--group", "Proxy Settings", "--key", key, value};
  }

  ToolSandbox sandbox_;
};

TEST_F(KdeProxy, SetThenGetRoundTrips) {
  ASSERT_TRUE(engine_proxy(7890).set_system_proxy());

  const auto file = sandbox_.kioslaverc();
  EXPECT_EQ(testing::kde_get(file, "ProxyType"), "1");
  EXPECT_EQ(testing::kde_get(file, "socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(testing::kde_get(file, "httpsProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(testing::kde_get(file, "httpProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(testing::kde_get(file, "NoProxyFor"), kBypass);
  EXPECT_NE(testing::read_file(file).find("[Proxy Settings]"), std::string::npos);

  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, engine_proxy(7890));
}

TEST_F(KdeProxy, ClearWritesOnlyProxyTypeAndKeepsTheRest) {
  ASSERT_TRUE(engine_proxy(7890).set_system_proxy());
  // Starting the log here leaves out the five writes above. The single write counted below is
  // therefore the one that turns the proxy off: with enable false, ProxyType becomes 0 and the
  // other entries are not rewritten.
  sandbox_.recording_wrapper("kwriteconfig5");
  sandbox_.recording_wrapper("kreadconfig5");

  auto current = Sysproxy::get_system_proxy();
  ASSERT_TRUE(current);
  current->enable = false;
  ASSERT_TRUE(current->set_system_proxy());

  auto writes = sandbox_.runs_of("kwriteconfig5");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].args, write_args("ProxyType", "0"));
  // The read covered the switch, the three schemes and the bypass, in order.
  std::vector<std::string> keys;
  // --file, the path, --group, Proxy Settings and --key fill indexes 0 to 4, so the key is at 5.
  for (const auto& run : sandbox_.runs_of("kreadconfig5")) keys.push_back(run.args.at(5));
  EXPECT_EQ(keys, (std::vector<std::string>{"ProxyType", "socksProxy", "httpsProxy", "httpProxy", "NoProxyFor"}));

  const auto file = sandbox_.kioslaverc();
  EXPECT_EQ(testing::kde_get(file, "ProxyType"), "0");
  EXPECT_EQ(testing::kde_get(file, "socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(testing::kde_get(file, "NoProxyFor"), kBypass);
}

TEST_F(KdeProxy, SessionVersion6RunsTheVersion6ToolsFiveTimes) {
  install_version6_stubs();
  // The version 5 tools are wrapped as well, so picking one by mistake would show up in the log
  // and fail the checks on count and tool name.
  sandbox_.recording_wrapper("kwriteconfig5");
  sandbox_.recording_wrapper("kreadconfig5");
  sandbox_.set_env("KDE_SESSION_VERSION", "6");

  ASSERT_TRUE(engine_proxy(7890).set_system_proxy());
  auto runs = sandbox_.runs();
  ASSERT_EQ(runs.size(), 5u);
  const std::vector<std::vector<std::string>> expected = {
      write_args("ProxyType", "1"),
      write_args("socksProxy", "socks://127.0.0.1 7890"),
      write_args("httpsProxy", "http://127.0.0.1 7890"),
      write_args("httpProxy", "http://127.0.0.1 7890"),
      write_args("NoProxyFor", kBypass),
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].tool, "kwriteconfig6") << i;
    EXPECT_EQ(runs[i].args, expected[i]) << i;
  }

  sandbox_.clear_runs();
  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, engine_proxy(7890));
  auto reads = sandbox_.runs();
  ASSERT_EQ(reads.size(), 5u);
  for (const auto& run : reads) EXPECT_EQ(run.tool, "kreadconfig6");
}

TEST_F(KdeProxy, ToolVersionIsChosenOnEveryRun) {
  install_version6_stubs();
  sandbox_.recording_wrapper("kwriteconfig5");
  struct Case {
    std::optional<std::string> version;
    const char* tool;
  };
  // Only the exact value 6 selects version 6; 6.0 and a 6 with a leading space do not. The last
  // row repeats 6 after five rows that pick version 5, which shows that an earlier choice is not
  // kept.
  const std::vector<Case> cases = {
      {"6", "kwriteconfig6"}, {std::nullopt, "kwriteconfig5"}, {"5", "kwriteconfig5"},
      {"6.0", "kwriteconfig5"}, {" 6", "kwriteconfig5"},       {"", "kwriteconfig5"},
      {"6", "kwriteconfig6"},
  };
  for (const auto& c : cases) {
    if (c.version) sandbox_.set_env("KDE_SESSION_VERSION", *c.version);
    else sandbox_.unset_env("KDE_SESSION_VERSION");
    sandbox_.clear_runs();
    ASSERT_TRUE((Sysproxy{true, "", 0, ""}).set_enable());
    auto runs = sandbox_.runs();
    ASSERT_EQ(runs.size(), 1u) << c.version.value_or("<unset>");
    EXPECT_EQ(runs[0].tool, c.tool) << c.version.value_or("<unset>");
  }
}

TEST_F(KdeProxy, EntryWithoutSpaceIsSchemaParseError) {
  ASSERT_TRUE(engine_proxy(7890).set_system_proxy());
  // Puts a colon where the space belongs, in the https entry alone. The socks entry is still
  // valid, yet the whole read fails instead of settling for it.
  testing::kde_set(sandbox_.kioslaverc(), "httpsProxy", "http://127.0.0.1:7890");

  auto read = Sysproxy::get_system_proxy();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Error::Kind::ParseStr);
  EXPECT_EQ(read.error().detail(), "schema");
  EXPECT_EQ(read.error().message(), "failed to parse string `schema`");
}

TEST_F(KdeProxy, EntriesReadBackThroughTheRealTool) {
  struct Case {
    std::string entry;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"http://proxy.lan abc", "proxy.lan", 80},  // a port that is not a number
      {"http://proxy.lan 70000", "proxy.lan", 80},
      {"http://proxy.lan +3128", "proxy.lan", 3128},
      {"socks://'quoted.lan' 1080", "quoted.lan", 1080},
      {"http://http://twice.lan 8080", "twice.lan", 8080},
  };
  for (const auto& c : cases) {
    testing::kde_set(sandbox_.kioslaverc(), "httpProxy", c.entry);
    auto proxy = linux::get_proxy("http");
    ASSERT_TRUE(proxy) << c.entry;
    EXPECT_EQ(proxy->host, c.host) << c.entry;
    EXPECT_EQ(proxy->port, c.port) << c.entry;
  }
}

// Each scheme gets its own host, so proxy.https coming back for http would reveal mixed-up keys.
// 65535 is the largest value the port type can hold.
TEST_F(KdeProxy, WrittenEntryReadsBackAsTheSameHostAndPort) {
  for (std::string scheme : {"socks", "https", "http"}) {
    ASSERT_TRUE(linux::set_proxy(Sysproxy{false, "proxy." + scheme, 65535, ""}, scheme));
    auto proxy = linux::get_proxy(scheme);
    ASSERT_TRUE(proxy) << scheme;
    EXPECT_EQ(proxy->host, "proxy." + scheme);
    EXPECT_EQ(proxy->port, 65535);
  }
}

TEST_F(KdeProxy, SettingsFileLocation) {
  // Without XDG_CONFIG_HOME the file is below $HOME/.config.
  const auto home = sandbox_.root() / "home";
  std::filesystem::create_directories(home / ".config");
  // HOME has to be redirected together with this, or the write below would land in the kioslaverc
  // of the user running the test.
  sandbox_.unset_env("XDG_CONFIG_HOME");
  sandbox_.set_env("HOME", home.string());
  ASSERT_TRUE((Sysproxy{true, "", 0, ""}).set_enable());
  EXPECT_EQ(testing::kde_get(home / ".config" / "kioslaverc", "ProxyType"), "1");

  // A relative XDG_CONFIG_HOME is ignored, as the base-directory rules say.
  sandbox_.set_env("XDG_CONFIG_HOME", "relative/config");
  auto path = linux::kioslaverc_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (home / ".config" / "kioslaverc").string());

  // No home at all: the lookup fails before any tool runs.
  sandbox_.recording_wrapper("kreadconfig5");
  sandbox_.unset_env("XDG_CONFIG_HOME");
  sandbox_.unset_env("HOME");
  auto enable = Sysproxy::get_enable();
  ASSERT_FALSE(enable);
  EXPECT_EQ(enable.error().kind(), Error::Kind::Xdg);
  EXPECT_TRUE(sandbox_.runs().empty());

  // A configuration home that is not text.
  sandbox_.set_env("XDG_CONFIG_HOME", "/tmp/\xff");
  // The byte 0xFF makes the path invalid UTF-8. This is reported as a parse error naming config,
  // not as the Xdg error of a home that cannot be found.
  auto set = (Sysproxy{true, "", 0, ""}).set_enable();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "failed to parse string `config`");
  EXPECT_TRUE(sandbox_.runs().empty());
}

TEST_F(KdeProxy, ToolThatCannotStartIsAnIoError) {
  sandbox_.hide_all_tools();
  auto read = Sysproxy::get_system_proxy();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), Error::Kind::Io);
  EXPECT_EQ(read.error().message(), "No such file or directory (os error 2)");
  auto set = engine_proxy(7890).set_system_proxy();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "No such file or directory (os error 2)");
}

TEST_F(KdeProxy, FirstErrorEndsTheWriteSequence) {
  // The stub vanishes after the ProxyType write, so the socksProxy write
  // cannot start.
  sandbox_.only_stubs_on_path();
  // The shell counts arguments from 1, so the key at index 5 of write_args is $6 here. exec names
  // the real tool by full path, so the ProxyType write still lands after the stub has deleted
  // itself; the next lookup fails because PATH holds only the stub directory.
  sandbox_.stub("kwriteconfig5", "[ \"$6\" = ProxyType ] && /bin/rm -f \"$0\"\n"
                                 "exec '" + testing::real_tool("kwriteconfig5") + "' \"$@\"");
  auto set = engine_proxy(7890).set_system_proxy();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), Error::Kind::Io);
  auto runs = sandbox_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, write_args("ProxyType", "1"));
  EXPECT_EQ(testing::kde_get(sandbox_.kioslaverc(), "ProxyType"), "1");  // the earlier write stays
  // An entry that was never written reads as an empty string, which shows that the sequence
  // stopped before socksProxy.
  EXPECT_EQ(testing::kde_get(sandbox_.kioslaverc(), "socksProxy"), "");
}

}  // namespace
}  // namespace varnox::sysproxy
