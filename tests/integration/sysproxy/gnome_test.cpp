// The library on GNOME, against the real gsettings with the keyfile backend
// in a temporary configuration home.
#include <gtest/gtest.h>

#include <cerrno>

#include "sysproxy/linux.hpp"
#include "sysproxy/sysproxy.hpp"
#include "tool_sandbox.hpp"

namespace varnox::sysproxy {
namespace {

using testing::ToolSandbox;

// Exercises proxy writes and reads end to end, checking the values left in gsettings, the exact
// command lines run and the errors returned when a tool misbehaves. The fixture's sandbox
// redirects the settings and PATH before a test body starts, and stubs placed on PATH log their
// arguments before they answer or delegate. The gsettings_get and gsettings_set helpers call the
// real program by its full path, so they neither hit a stub nor add to the log. A test that counts
// runs has to install its wrapper first and clear the log between operations.
constexpr const char* kBypass = "localhost,127.0.0.1,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,172.29.0.0/16,::1";
// The same seven entries as kBypass, in the list syntax that gsettings prints and accepts. The two
// constants must change together, or the comparisons after a write fail.
constexpr const char* kIgnoreHosts =
    "['localhost', '127.0.0.1', '192.168.0.0/16', '10.0.0.0/8', '172.16.0.0/12', '172.29.0.0/16', '::1']";

Sysproxy engine_proxy(std::uint16_t port) { return Sysproxy{true, "127.0.0.1", port, kBypass}; }

// GoogleTest builds a new fixture object per test, so sandbox_ starts with empty settings, and its
// constructor has already changed the environment when SetUp runs. The sandbox leaves
// XDG_CURRENT_DESKTOP unset, which selects gsettings. A skip in SetUp also keeps the test body
// from running.
class GnomeProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::real_tool("gsettings").empty()) GTEST_SKIP() << "gsettings is not installed";
  }
  ToolSandbox sandbox_;
};

TEST_F(GnomeProxy, SetThenGetRoundTrips) {
  ASSERT_TRUE(engine_proxy(7890).set_system_proxy());

  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
  for (std::string scheme : {"socks", "https", "http"}) {
    EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy." + scheme, "host"), "'127.0.0.1'") << scheme;
    EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy." + scheme, "port"), "7890") << scheme;
  }
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "ignore-hosts"), kIgnoreHosts);

  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, engine_proxy(7890));
  // 77 is the length of kBypass with its six bare commas; joining the entries with a comma and a
  // space would give 83.
  EXPECT_EQ(read->bypass.size(), 77u);
}

// The stub separates logged arguments with the \037 character rather than a space, so the
// ignore-hosts value, which contains spaces, appears as one element only if it was passed as one
// argument.
TEST_F(GnomeProxy, WritesInOrderWithIgnoreHostsAsOneArgument) {
  sandbox_.recording_wrapper("gsettings");
  ASSERT_TRUE(engine_proxy(7890).set_system_proxy());

  std::vector<std::vector<std::string>> expected = {
      {"set", "org.gnome.system.proxy", "mode", "'manual'"},
      {"set", "org.gnome.system.proxy.socks", "host", "'127.0.0.1'"},
      {"set", "org.gnome.system.proxy.socks", "port", "7890"},
      {"set", "org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
      {"set", "org.gnome.system.proxy.https", "port", "7890"},
      {"set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
      {"set", "org.gnome.system.proxy.http", "port", "7890"},
      {"set", "org.gnome.system.proxy", "ignore-hosts", kIgnoreHosts},
  };
  std::vector<std::vector<std::string>> actual;
  for (const auto& run : sandbox_.runs_of("gsettings")) actual.push_back(run.args);
  EXPECT_EQ(actual, expected);

  // Drops the eight writes, so the count below covers get_bypass alone, which needs a single read.
  sandbox_.clear_runs();
  auto bypass = Sysproxy::get_bypass();
  ASSERT_TRUE(bypass);
  EXPECT_EQ(*bypass, kBypass);
  ASSERT_EQ(sandbox_.runs().size(), 1u);
  EXPECT_EQ(sandbox_.runs()[0].args, (std::vector<std::string>{"get", "org.gnome.system.proxy", "ignore-hosts"}));
}

TEST_F(GnomeProxy, ClearWritesOnlyTheModeAndKeepsTheRest) {
  ASSERT_TRUE(engine_proxy(7890).set_system_proxy());
  // Installed after the first set, so those eight writes stay out of the log. set_runs_of then
  // filters out the get runs made by get_system_proxy, which leaves just the write made with
  // enable false.
  sandbox_.recording_wrapper("gsettings");

  auto current = Sysproxy::get_system_proxy();
  ASSERT_TRUE(current);
  current->enable = false;
  ASSERT_TRUE(current->set_system_proxy());

  const auto writes = sandbox_.set_runs_of("gsettings");
  EXPECT_EQ(writes, (std::vector<std::vector<std::string>>{{"set", "org.gnome.system.proxy", "mode", "'none'"}}));

  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy.http", "port"), "7890");
  EXPECT_EQ(testing::gsettings_get("org.gnome.system.proxy", "ignore-hosts"), kIgnoreHosts);
  auto after = Sysproxy::get_system_proxy();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (Sysproxy{false, "127.0.0.1", 7890, kBypass}));
}

// The lookup order is socks, https, http, and host and port come from the same scheme. With
// http.lan 3128 and https.lan 8443 both set, https wins; once socks.lan is added it wins with its
// own port 0 and does not borrow 8443.
TEST_F(GnomeProxy, HostComesFromTheFirstSchemeThatHasOne) {
  // Fresh settings: every host empty, so the socks values (empty, port 0) remain.
  auto empty = Sysproxy::get_system_proxy();
  ASSERT_TRUE(empty);
  // The test has not written this bypass: it is the default of the ignore-hosts key, joined with
  // commas.
  EXPECT_EQ(*empty, (Sysproxy{false, "", 0, "localhost,127.0.0.0/8,::1"}));

  testing::gsettings_set("org.gnome.system.proxy.http", "host", "'http.lan'");
  testing::gsettings_set("org.gnome.system.proxy.http", "port", "3128");
  testing::gsettings_set("org.gnome.system.proxy.https", "host", "'https.lan'");
  testing::gsettings_set("org.gnome.system.proxy.https", "port", "8443");
  auto https = Sysproxy::get_system_proxy();
  ASSERT_TRUE(https);
  EXPECT_EQ(https->host, "https.lan");
  EXPECT_EQ(https->port, 8443);

  testing::gsettings_set("org.gnome.system.proxy.socks", "host", "'socks.lan'");
  auto socks = Sysproxy::get_system_proxy();
  ASSERT_TRUE(socks);
  EXPECT_EQ(socks->host, "socks.lan");
  EXPECT_EQ(socks->port, 0);  // socks has a host, so its port counts even when unset
}

TEST_F(GnomeProxy, ExitStatusesAreNeverExamined) {
  // A gsettings that answers and then fails: its output still counts and its
  // writes still succeed.
  sandbox_.stub("gsettings", "echo \"'manual'\"; exit 3");
  auto enable = Sysproxy::get_enable();
  ASSERT_TRUE(enable);
  EXPECT_TRUE(*enable);
  EXPECT_TRUE(engine_proxy(1).set_system_proxy());
  // One read by get_enable plus eight writes: the mode, a host and a port for three schemes, and
  // ignore-hosts. The sequence runs to its end although each run exits with 3.
  EXPECT_EQ(sandbox_.runs_of("gsettings").size(), 1u + 8u);
}

TEST_F(GnomeProxy, ToolThatCannotStartIsAnIoError) {
  // PATH now names an empty directory, so starting gsettings fails with ENOENT, which is 2 on
  // Linux. Unlike a tool that starts and exits with a non-zero status, this is returned as an
  // error that carries the system cause.
  sandbox_.hide_all_tools();
  auto enable = Sysproxy::get_enable();
  ASSERT_FALSE(enable);
  EXPECT_EQ(enable.error().kind(), Error::Kind::Io);
  ASSERT_TRUE(enable.error().cause());
  EXPECT_EQ(enable.error().cause()->value(), ENOENT);
  EXPECT_EQ(enable.error().message(), "No such file or directory (os error 2)");

  auto set = engine_proxy(7890).set_system_proxy();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "No such file or directory (os error 2)");
  auto get = Sysproxy::get_system_proxy();
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), Error::Kind::Io);
}

TEST_F(GnomeProxy, FirstErrorEndsTheWriteSequence) {
  // The stub vanishes after the socks host write, so the socks port write
  // cannot start; nothing after it may run, and what ran stays written.
  sandbox_.only_stubs_on_path();
  // $2 is the schema and $3 the key of a set command. The run is logged before this body starts,
  // so the host write is still recorded. /bin/rm needs its full path because PATH holds only the
  // stub directory, and the shell keeps the deleted script open, so exec still hands the host
  // write to the real tool.
  sandbox_.stub("gsettings",
                "[ \"$2\" = org.gnome.system.proxy.socks ] && [ \"$3\" = host ] && /bin/rm -f \"$0\"\n"
                "exec '" + testing::real_tool("gsettings") + "' \"$@\"");
  auto set = engine_proxy(7890).set_system_proxy();
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), Error::Kind::Io);

  std::vector<std::vector<std::string>> actual;
  for (const auto& run : sandbox_.runs_of("gsettings")) actual.push_back(run.args);
  EXPECT_EQ(actual, (std::vector<std::vector<std::string>>{
                        {"set", "org.gnome.system.proxy", "mode", "'manual'"},
                        {"set", "org.gnome.system.proxy.socks", "host", "'127.0.0.1'"},
                    }));
}

TEST_F(GnomeProxy, OutputThatIsNotTextNamesWhatWasRead) {
  struct Case {
    std::string key;  // the key whose read answers with invalid UTF-8
    std::string what;
  };
  for (const auto& c : std::vector<Case>{{"mode", "mode"}, {"host", "host"}, {"port", "port"}}) {
    // The byte 0xFF cannot occur in UTF-8. stub() rewrites the file for each case, so one key at a
    // time is broken while the others reach the real tool: in the host case the mode read succeeds
    // and the error names host.
    sandbox_.stub("gsettings", "[ \"$3\" = " + c.key + " ] && { printf '\\377\\n'; exit 0; }\n" +
                                   "exec '" + testing::real_tool("gsettings") + "' \"$@\"");
    auto read = Sysproxy::get_system_proxy();
    ASSERT_FALSE(read) << c.key;
    EXPECT_EQ(read.error().kind(), Error::Kind::ParseStr) << c.key;
    EXPECT_EQ(read.error().message(), "failed to parse string `" + c.what + "`") << c.key;
  }

  // An unreadable bypass does not fail the whole read.
  testing::gsettings_set("org.gnome.system.proxy.socks", "host", "'socks.lan'");
  sandbox_.stub("gsettings", "[ \"$3\" = ignore-hosts ] && { printf '\\377\\n'; exit 0; }\n"
                             "exec '" + testing::real_tool("gsettings") + "' \"$@\"");
  auto bypass = Sysproxy::get_bypass();
  ASSERT_FALSE(bypass);
  EXPECT_EQ(bypass.error().message(), "failed to parse string `bypass`");
  // Asked for directly, the bypass reports its parse error; as part of the whole read it turns
  // into an empty string, so the host still arrives.
  auto read = Sysproxy::get_system_proxy();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->host, "socks.lan");
  EXPECT_EQ(read->bypass, "");
}

// Both replies come from the stub. The port abc cannot be parsed and becomes 80 instead of an
// error, and the quotes around h.lan are removed. get_proxy reports one scheme's host and port,
// with enable false and bypass empty.
TEST_F(GnomeProxy, NonNumericPortReadsAs80) {
  sandbox_.stub("gsettings", "[ \"$3\" = port ] && { echo 'uint32 abc'; exit 0; }\n"
                             "[ \"$3\" = host ] && { echo \"'h.lan'\"; exit 0; }\n"
                             "exec '" + testing::real_tool("gsettings") + "' \"$@\"");
  auto proxy = linux::get_proxy("http");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "h.lan");
  EXPECT_EQ(proxy->port, 80);
  EXPECT_FALSE(proxy->enable);
  EXPECT_EQ(proxy->bypass, "");
}

TEST_F(GnomeProxy, DesktopIsChosenOnEveryOperation) {
  sandbox_.recording_wrapper("gsettings");
  sandbox_.recording_wrapper("kwriteconfig5");
  struct Case {
    std::optional<std::string> desktop;
    const char* tool;
  };
  // Only the exact value KDE selects the KDE tool: lower case, a trailing space or a list such as
  // KDE:GNOME goes to gsettings, as does an unset variable. The rows share one process, so a
  // choice remembered from the first row would make the KDE row fail.
  const std::vector<Case> cases = {
      {std::nullopt, "gsettings"},  {"GNOME", "gsettings"}, {"KDE", "kwriteconfig5"},
      {"kde", "gsettings"},         {"KDE:GNOME", "gsettings"}, {"X-Cinnamon", "gsettings"},
      {"KDE ", "gsettings"},        {"", "gsettings"},
  };
  for (const auto& c : cases) {
    if (c.desktop) sandbox_.set_env("XDG_CURRENT_DESKTOP", *c.desktop);
    else sandbox_.unset_env("XDG_CURRENT_DESKTOP");
    sandbox_.clear_runs();
    ASSERT_TRUE((Sysproxy{false, "", 0, ""}).set_enable());
    auto runs = sandbox_.runs();
    ASSERT_EQ(runs.size(), 1u) << c.desktop.value_or("<unset>");
    EXPECT_EQ(runs[0].tool, c.tool) << c.desktop.value_or("<unset>");
  }
}

TEST_F(GnomeProxy, ToolsInheritLdLibraryPathOutsideAnAppImage) {
  if (linux::IS_APPIMAGE) GTEST_SKIP() << "this test process runs with APPIMAGE set";
  // The stub tests whether the variable is set, not what it holds. A directory that does not exist
  // gives the loader nothing to pick up, so the real gsettings still starts normally.
  sandbox_.set_env("LD_LIBRARY_PATH", "/nonexistent/lib");
  sandbox_.recording_wrapper("gsettings");
  ASSERT_TRUE(Sysproxy::get_enable());
  ASSERT_EQ(sandbox_.runs().size(), 1u);
  EXPECT_TRUE(sandbox_.runs()[0].saw_ld_library_path);
}

}  // namespace
}  // namespace varnox::sysproxy
