/*
 * Checks what a running application does when a second launch hands over its arguments. A link
 * among them is raised as an event, the listener parses it into a pending link that can be read
 * once, and the main window is brought forward. The fixture joins a handle, app data, recorded
 * windows and recorded events, and its tests compare those recordings. register_deep_link() has to
 * run before on_second_instance() for a link to be stored. The ShowWindow tests build their own
 * handle and read the log as well.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/deep_link.hpp"
#include "app/main_window.hpp"
#include "commands/shell/pending_deep_link.hpp"
#include "testlib/log_capture.hpp"
#include "recording_windows.hpp"

namespace varnox::app {
namespace {

using platform::Json;

// What one show_window() run requests when "main" exists; the closing query supplies the
// visibility that gets logged.
const std::vector<std::string> kShowWindowCalls = {"unminimize:main", "show:main", "set_focus:main",
                                                   "is_visible:main"};

class SecondInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage(app_data_);
    app_.set_windows(&windows_);
    // Keeps each event as its name, a space and the payload's JSON, so name, payload and order are
    // compared in one go.
    app_.set_page_emitter([this](std::string_view event, const Json& payload) -> VoidResult {
      events_.push_back(std::string(event) + " " + payload.dump());
      return {};
    });
  }

  platform::AppHandle app_;
  std::shared_ptr<core::AppData> app_data_ = std::make_shared<core::AppData>();
  testing::RecordingWindows windows_;
  std::vector<std::string> events_;
};

TEST_F(SecondInstance, ALinkArgumentIsStoredAndTheWindowComesForwardTwice) {
  register_deep_link(app_);
  on_second_instance(app_, {"/usr/bin/varnox", "quorlet-networktools://config?data=abc&apply=1"}, "/home/u");

  // The announcement carries the link in a JSON array. The second event, with a null payload,
  // follows only when the listener accepts the link.
  EXPECT_EQ(events_, (std::vector<std::string>{
                         R"(deep-link://new-url ["quorlet-networktools://config?data=abc&apply=1"])",
                         "deep_link_pending null"}));
  std::vector<std::string> expected = {"unminimize:main", "show:main", "set_focus:main"};  // the listener
  expected.insert(expected.end(), kShowWindowCalls.begin(), kShowWindowCalls.end());  // show_window
  EXPECT_EQ(windows_.calls(), expected);
  // Reading takes the pending link away, so the same call returns null the second time. The
  // query's apply=1 has become the boolean true.
  EXPECT_EQ(commands::get_pending_deep_link(*app_data_).dump(), R"({"data":"abc","apply":true})");
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(SecondInstance, WithoutALinkNoEventIsRaised) {
  register_deep_link(app_);
  on_second_instance(app_, {"/usr/bin/varnox", "--silent"}, "/");
  on_second_instance(app_, {"quorlet-networktools://config?data=prog"}, "/");  // the program path is skipped
  EXPECT_TRUE(events_.empty());
  // Neither launch wakes the listener, so there are just two show_window() runs of four requests
  // each.
  std::vector<std::string> expected = kShowWindowCalls;
  expected.insert(expected.end(), kShowWindowCalls.begin(), kShowWindowCalls.end());
  EXPECT_EQ(windows_.calls(), expected);
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(SecondInstance, OnlyTheFirstArgumentHoldingASchemeSeparatorIsPassedOn) {
  register_deep_link(app_);
  on_second_instance(app_,
                     {"/usr/bin/varnox", "--silent", "--url=quorlet-networktools://config?data=a",
                      "quorlet-networktools://config?data=b"},
                     "/");
  // "--url=..." is not a URL: the listener ignores it, and the real link after it is never looked at.
  EXPECT_EQ(events_, std::vector<std::string>{R"(deep-link://new-url ["--url=quorlet-networktools://config?data=a"])"});
  // Four requests instead of seven: the listener does not touch the window for text it cannot
  // parse as a link.
  EXPECT_EQ(windows_.calls(), kShowWindowCalls);
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(SecondInstance, BeforeTheListenerExistsTheLinkIsLostButTheWindowComesForward) {
  on_second_instance(app_, {"/usr/bin/varnox", "quorlet-networktools://config?data=abc"}, "/");
  // The announcement is still raised, but nothing is there to store the link or to add its three
  // window requests.
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(windows_.calls(), kShowWindowCalls);
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(SecondInstance, NonUtf8ArgumentsAreCarriedAsValidText) {
  // The stray bytes FF and C3 each become one U+FFFD, and the "ok" between them survives. Without
  // an apply parameter the flag is false.
  register_deep_link(app_);
  on_second_instance(app_, {"/usr/bin/varnox", std::string("quorlet-networktools://config?data=\xFFok\xC3")}, "/");
  EXPECT_EQ(commands::get_pending_deep_link(*app_data_).dump(),
            "{\"data\":\"\xEF\xBF\xBDok\xEF\xBF\xBD\",\"apply\":false}");
}

TEST_F(SecondInstance, AFailingEventRaiseIsIgnored) {
  // The exception must not leave on_second_instance(), or the window would stay in the background.
  app_.set_page_emitter([](std::string_view, const Json&) -> VoidResult { throw std::runtime_error("bus gone"); });
  on_second_instance(app_, {"/usr/bin/varnox", "quorlet-networktools://config?data=abc"}, "/");
  EXPECT_EQ(windows_.calls(), kShowWindowCalls);
}

TEST(ShowWindow, LogsTheMainWindowsVisibility) {
  // Created before show_window() runs, because log text reaches the captured file only while this
  // object lives.
  testlib::LogCapture capture;
  platform::AppHandle app;
  testing::RecordingWindows windows({"main"});
  app.set_windows(&windows);
  show_window(app);
  windows.fail_requests(true);
  show_window(app);
  const std::string log = capture.text();
  EXPECT_NE(log.find("[quorlet_sing_box_lib::app::plugins] [startup] second instance -> window visible=Ok(true)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"([startup] second instance -> window visible=Err("window gone"))"), std::string::npos) << log;
  // Two runs of four requests: the failing run still tries every step after the first error.
  EXPECT_EQ(windows.calls().size(), 8u);  // failures do not stop the sequence
}

TEST(ShowWindow, WithoutAMainWindowFocusesAnotherOrDoesNothing) {
  testlib::LogCapture capture;
  platform::AppHandle app;
  show_window(app);  // no window service

  // The empty list is spelled out because the default would open "main".
  testing::RecordingWindows none(std::vector<std::string>{});
  app.set_windows(&none);
  show_window(app);
  EXPECT_TRUE(none.calls().empty());
  // Checked before the third case, since one capture covers all three and that case does log a
  // fallback.
  EXPECT_EQ(capture.text().find("fallback"), std::string::npos);

  testing::RecordingWindows others({"sing-box-log", "about"});
  app.set_windows(&others);
  show_window(app);
  // The first label listed gets the focus, and it is neither shown nor unminimized.
  EXPECT_EQ(others.calls(), std::vector<std::string>{"set_focus:sing-box-log"});
  EXPECT_NE(capture.text().find("[WARN][quorlet_sing_box_lib::app::plugins] [startup] second instance -> no main "
                                "window, focused a fallback"),
            std::string::npos)
      << capture.text();
}

}  // namespace
}  // namespace varnox::app
