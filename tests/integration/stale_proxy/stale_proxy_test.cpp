// The start-up repair of a stale desktop proxy: which proxies it clears and
// which it leaves alone, with the real desktop tools.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "app/stale_proxy.hpp"
#include "core/process_manager.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/log_setup.hpp"
#include "sysproxy/sysproxy.hpp"
#include "testlib/env_guard.hpp"
#include "testlib/temp_dir.hpp"

namespace varnox::app {
namespace {

using sysproxy::Sysproxy;

// A loopback port: listening while the object lives, or merely reserved
// (bound, not listening) so nothing else takes it during the test.
class Port {
 public:
  explicit Port(bool listen) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (listen && ::listen(fd_, 8) != 0) || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot bind on loopback");
    number_ = ntohs(address.sin_port);
  }
  ~Port() { ::close(fd_); }
  std::uint16_t number() const { return number_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t number_ = 0;
};

constexpr const char* kRepaired = "[INFO][quorlet_sing_box_lib::app::setup] [startup] desktop proxy pointed at 127.0.0.1:";
constexpr const char* kLeftOn = "where something listens (a core of an earlier run?); left on";

struct Case {
  const char* name;
  const char* desktop;  // XDG_CURRENT_DESKTOP, or null for GNOME
  bool enabled;
  const char* host;
  bool our_port;        // the mixed port of config.json, else another one
  bool listening;       // something listens on the proxy's port
  bool engine_has_core;  // this launch already recorded a core
  bool cleared;
  const char* line;     // expected log text, or null for no line of ours
};

TEST(StaleDesktopProxy, OnlyOursWithNothingListeningIsSwitchedOff) {
  const Case cases[] = {
      {"ours, nothing listens", nullptr, true, "127.0.0.1", true, false, false, true, kRepaired},
      {"ours on KDE, nothing listens", "KDE", true, "127.0.0.1", true, false, false, true, kRepaired},
      {"ours, an orphan core listens", nullptr, true, "127.0.0.1", true, true, false, false, kLeftOn},
      {"another host", nullptr, true, "10.1.2.3", true, false, false, false, nullptr},
      {"another port on KDE", "KDE", true, "127.0.0.1", false, false, false, false, nullptr},
      {"switched off already", nullptr, false, "127.0.0.1", true, false, false, false, nullptr},
      {"a core of this launch owns it", nullptr, true, "127.0.0.1", true, false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    testlib::EnvGuard env;
    env.set("XDG_CONFIG_HOME", (dir / "xdg").string())
        .set("GSETTINGS_BACKEND", "keyfile")
        .set("XDG_CURRENT_DESKTOP", c.desktop ? std::optional<std::string>(c.desktop) : std::nullopt)
        .set("KDE_SESSION_VERSION", std::nullopt)
        .set("APPIMAGE", std::nullopt);
    log::LogConfig log_config;
    log_config.directory = dir / "logs";
    log_config.to_stdout = false;
    log::configure(log_config);

    Port mixed(c.listening && c.our_port);
    Port other(c.listening && !c.our_port);
    dir.write("config/config.json", R"({"inbounds":[{"type":"mixed","tag":"mixed","listen_port":)" +
                                        std::to_string(mixed.number()) + "}]}");
    const Sysproxy before{c.enabled, c.host, c.our_port ? mixed.number() : other.number(), "localhost,127.0.0.1"};
    ASSERT_TRUE(before.set_system_proxy());

    platform::AppHandle app;
    platform::AppPaths paths;
    paths.config_dir = dir / "config";
    app.set_paths(paths);
    app.manage(std::make_shared<engine::EngineStateCell>());
    if (c.engine_has_core) core::acquire()->mode = engine::ProxyMode::SystemProxy;

    repair_stale_desktop_proxy(app);
    core::acquire()->reset();
    log::reset();

    auto after = Sysproxy::get_system_proxy();
    ASSERT_TRUE(after) << after.error().message();
    if (c.cleared || !before.enable) {
      // Off; what a switched-off desktop proxy reads back as host and port is the proxy library's own rule.
      EXPECT_FALSE(after->enable);
    } else {
      EXPECT_EQ(*after, before);  // untouched
    }
    const auto text = testlib::TempDir::read(dir / "logs/Varnox.log");
    if (c.line) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("[startup] desktop proxy"), std::string::npos) << text;
    }
    if (c.cleared) {
      EXPECT_NE(text.find(std::string(kRepaired) + std::to_string(mixed.number()) +
                          ", where nothing listens: left on by an earlier run that did not quit cleanly; switched it off"),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
}  // namespace varnox::app
