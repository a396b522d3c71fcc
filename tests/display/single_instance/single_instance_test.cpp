// The real application under Xvfb: a second start hands its command line to
// the running instance over D-Bus and ends; the link it carried is stored once.
#include <gtest/gtest.h>

#include <thread>

#include "app_process.hpp"

namespace varnox::testing {
namespace {

using nlohmann::json;

TEST(SingleInstance, SecondStartHandsItsLinkToTheRunningInstanceAndEnds) {
  SessionBus bus;
  AppProcess app(bus);
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  // Nothing pending before the hand-over.
  EXPECT_EQ(app.invoke("get_pending_deep_link"), (json{{"ok", nullptr}}));

  EXPECT_EQ(run_instance(bus, app.home(), {"quorlet-networktools://config?data=abc&apply=1"}), 0);

  // The hand-over runs off the main thread; wait until the link is stored.
  // The reply's text is compared, as the member order is part of the answer.
  std::string first;
  for (int attempt = 0; attempt < 100; ++attempt) {
    first = app.script("return await window.webkit.messageHandlers.varnox.postMessage("
                       "{cmd: 'get_pending_deep_link', args: {}});")
                .get<std::string>();
    if (first != R"({"ok":null})") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(first, R"({"ok":{"data":"abc","apply":true}})");
  // Handed out once.
  EXPECT_EQ(app.invoke("get_pending_deep_link"), (json{{"ok", nullptr}}));
  // The running instance came forward and is still alive.
  EXPECT_EQ(app.op({{"op", "visible"}, {"window", "main"}}), true);
  EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(200)).has_value());
}

TEST(SingleInstance, SecondStartWithOnlySilentStoresNothingButShowsTheWindow) {
  SessionBus bus;
  AppProcess app(bus, AppOptions{.args = {"--silent"}});
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  EXPECT_EQ(app.op({{"op", "visible"}, {"window", "main"}}), false);

  EXPECT_EQ(run_instance(bus, app.home(), {"--silent"}), 0);
  bool shown = false;
  for (int attempt = 0; attempt < 100 && !shown; ++attempt) {
    shown = app.op({{"op", "visible"}, {"window", "main"}}) == true;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(app.invoke("get_pending_deep_link"), (json{{"ok", nullptr}}));
}

}  // namespace
}  // namespace varnox::testing
