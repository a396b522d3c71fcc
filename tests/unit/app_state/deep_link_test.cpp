/*
 * Follows a deep link from URL text to the page: extraction of its data and apply values,
 * redaction for the log, the listener that stores it and announces it, and the step that brings
 * the main window forward. The DeepLinkListener fixture joins an application handle to AppData,
 * recorded window calls and recorded events; its tests raise the new-URL event and then inspect
 * those three. Fetching the pending link clears it, so a second fetch that gives null shows it was
 * handed out once.
 */
#include <gtest/gtest.h>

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

struct ExtractCase {
  std::string url;
  std::optional<core::DeepLinkPayload> expected;
};

TEST(ExtractDeepLinkData, AcceptsOnlyTheConfigFormWithData) {
  // The rows fix these rules: apply is true only for exactly "1"; of repeated parameters the last
  // wins, so apply=1&apply=0 gives false; the scheme ignores case but the host does not; a missing
  // data parameter rejects the link while an empty one is accepted; user, port, path and fragment
  // play no part. Values are form-decoded, so "a+b" becomes "a b" and "a%2Bb" becomes "a+b";
  // broken escapes stay as written, and a byte that is not UTF-8 becomes U+FFFD.
  const std::vector<ExtractCase> cases = {
      {"quorlet-networktools://config?data=abc&apply=1", core::DeepLinkPayload{"abc", true}},
      {"quorlet-networktools://config?data=abc&apply=true", core::DeepLinkPayload{"abc", false}},
      {"quorlet-networktools://config?data=abc&apply=01", core::DeepLinkPayload{"abc", false}},
      {"quorlet-networktools://config?data=abc", core::DeepLinkPayload{"abc", false}},
      {"quorlet-networktools://config?apply=1&data=abc", core::DeepLinkPayload{"abc", true}},
      {"quorlet-networktools://config?data=x&apply=1&apply=0", core::DeepLinkPayload{"x", false}},
      {"quorlet-networktools://config?apply=1", std::nullopt},
      {"quorlet-networktools://config", std::nullopt},
      {"quorlet-networktools://other?data=abc", std::nullopt},
      {"quorlet-networktools://Config?data=abc", std::nullopt},
      {"quorlet-networktools:config?data=abc", std::nullopt},
      {"https://config?data=abc", std::nullopt},
      {"quorlet-networktools://config?data=a%2Bb", core::DeepLinkPayload{"a+b", false}},
      {"quorlet-networktools://config?data=a+b", core::DeepLinkPayload{"a b", false}},
      {"quorlet-networktools://config?data=one&data=two", core::DeepLinkPayload{"two", false}},
      {"QUORLET-NETWORKTOOLS://config?data=abc&apply=1", core::DeepLinkPayload{"abc", true}},
      {"quorlet-networktools://config?data=", core::DeepLinkPayload{"", false}},
      {"quorlet-networktools://config?data", core::DeepLinkPayload{"", false}},
      {"quorlet-networktools://config?data=%zz%", core::DeepLinkPayload{"%zz%", false}},
      {"quorlet-networktools://config?data=%ff", core::DeepLinkPayload{"\xEF\xBF\xBD", false}},
      {"quorlet-networktools://u:p@config:8080/some/path?x=1&data=d&apply=1#frag", core::DeepLinkPayload{"d", true}},
      {"quorlet-networktools://config/?data=aHR0cHM6Ly9leGFtcGxlLmNvbS9zP3Rva2VuPTE%3D",
       core::DeepLinkPayload{"aHR0cHM6Ly9leGFtcGxlLmNvbS9zP3Rva2VuPTE=", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_url(c.url);
    // Every row must parse, so a nullopt result comes from the extraction and not from the parser.
    ASSERT_TRUE(url);
    EXPECT_EQ(extract_deep_link_data(*url), c.expected);
  }
}

TEST(RedactedUrl, KeepsOnlyLengthsOfQueryAndFragment) {
  const auto url = parse_url("quorlet-networktools://user:pw@config:81/p?data=SECRET#FRAG");
  ASSERT_TRUE(url);
  // "data=SECRET" is 5 + 6 = 11 bytes and "FRAG" is 4. User and password vanish without a trace,
  // while host, port and path stay readable.
  EXPECT_EQ(redacted_url(*url), "quorlet-networktools://config:81/p?<11 bytes>#<4 bytes>");
  // Counts the value alone, without "data=", hence 6 and not 11.
  EXPECT_EQ(data_summary({"SECRET", true}), "data-len=6");
}

// An application handle with AppData, a recording window set and a page
// emitter that serialises every payload as the real bridge does.
class DeepLinkListener : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage(app_data_);
    app_.set_windows(&windows_);
    app_.set_page_emitter([this](std::string_view event, const Json& payload) -> VoidResult {
      // Recorded before the failure below, so a refused event still shows up in events_.
      events_.push_back(std::string(event) + " " + payload.dump());
      if (fail_pending_ && event == kDeepLinkPendingEvent) return Err("no window accepts events");
      return {};
    });
    register_deep_link(app_);
  }

  // Raises the new-URL event as the deep-link service would.
  void raise(const Json& payload) {
    ASSERT_TRUE(app_.emit(kNewUrlEvent, payload));
    events_.erase(events_.begin());  // the raise itself
  }

  // The calls one accepted event must cause, in this order.
  static std::vector<std::string> main_forward() { return {"unminimize:main", "show:main", "set_focus:main"}; }

  platform::AppHandle app_;
  std::shared_ptr<core::AppData> app_data_ = std::make_shared<core::AppData>();
  testing::RecordingWindows windows_;
  std::vector<std::string> events_;
  // Refuses the pending event alone; the new-URL event must still succeed, because raise() asserts
  // it.
  bool fail_pending_ = false;
};

TEST_F(DeepLinkListener, StoresAnAcceptedLinkRaisesPendingAndBringsTheWindowForward) {
  raise(Json::array({"quorlet-networktools://config?data=abc&apply=1"}));
  EXPECT_EQ(windows_.calls(), main_forward());
  EXPECT_EQ(events_, std::vector<std::string>{"deep_link_pending null"});
  EXPECT_EQ(commands::get_pending_deep_link(*app_data_).dump(), R"({"data":"abc","apply":true})");
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(DeepLinkListener, ALinkWithoutTheFormOnlyBringsTheWindowForward) {
  for (const char* link :
       {"quorlet-networktools://config?apply=1", "quorlet-networktools://other?data=abc", "mailto:someone"}) {
    SCOPED_TRACE(link);
    // The recorded calls add up over the loop, so each link is measured by its growth of three.
    const auto before = windows_.calls().size();
    raise(Json::array({link}));
    EXPECT_EQ(windows_.calls().size(), before + 3);
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(DeepLinkListener, IgnoresPayloadsThatAreNotAListOfUrls) {
  // One bad element spoils the whole list: a good link followed by "not a url" is ignored too, as
  // is a host with a space. Unlike a well-formed link of another form, these do not even bring the
  // window forward.
  const std::vector<Json> payloads = {
      nullptr,
      Json("quorlet-networktools://config?data=abc"),
      Json::object({{"url", "quorlet-networktools://config?data=abc"}}),
      Json::array({42}),
      Json::array({"quorlet-networktools://config?data=abc", "not a url"}),
      Json::array({"quorlet-networktools://con fig?data=abc"}),
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.dump());
    raise(payload);
  }
  EXPECT_TRUE(windows_.calls().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(DeepLinkListener, AnEmptyListOrALaterUrlOnlyBringsTheWindowForward) {
  raise(Json::array());
  // Only the first URL counts, so the valid second one is not stored.
  raise(Json::array({"quorlet-networktools://other?data=x", "quorlet-networktools://config?data=y"}));
  // Two raises with three window calls each.
  EXPECT_EQ(windows_.calls().size(), 6u);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(DeepLinkListener, OnlyTheSecondOfTwoLinksIsHandedOut) {
  raise(Json::array({"quorlet-networktools://config?data=one&apply=1"}));
  raise(Json::array({"quorlet-networktools://config?data=two"}));
  // Two raises and two pending events are recorded, and raise() erases one entry each time, which
  // leaves two.
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(commands::get_pending_deep_link(*app_data_).dump(), R"({"data":"two","apply":false})");
  EXPECT_TRUE(commands::get_pending_deep_link(*app_data_).is_null());
}

TEST_F(DeepLinkListener, AFailedPendingEventLeavesTheLinkPending) {
  fail_pending_ = true;
  raise(Json::array({"quorlet-networktools://config?data=abc"}));
  // The link is stored whether or not the page could be told, so a page that asks later still gets
  // it.
  EXPECT_EQ(commands::get_pending_deep_link(*app_data_).dump(), R"({"data":"abc","apply":false})");
}

TEST_F(DeepLinkListener, HugeAndNonUtf8LinksAreStoredAsValidText) {
  // 2 MiB of data, which must arrive without being cut short.
  const std::string data(2 * 1024 * 1024, 'z');
  raise(Json::array({"quorlet-networktools://config?data=" + data + "&apply=1"}));
  auto taken = app_data_->take_pending_deep_link();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data.size(), data.size());
  EXPECT_TRUE(taken->apply);

  // Raw invalid bytes in the event text (nothing in the handle validates it);
  // straight to the listener, since such a payload cannot even reach a page.
  app_.dispatch_to_listeners(kNewUrlEvent, Json::array({std::string("quorlet-networktools://config?data=a\xFF%FE\xC3")}));
  const auto json = commands::get_pending_deep_link(*app_data_);
  // After the "a" come three invalid bytes: a raw FF, an FE from the escape %FE and a lone lead
  // byte C3. Each turns into its own U+FFFD, so the command's JSON is valid UTF-8.
  EXPECT_EQ(json.dump(), "{\"data\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"apply\":false}");
}

TEST_F(DeepLinkListener, WithoutAppDataTheLinkIsDroppedQuietly) {
  // This handle never gets manage() called with AppData, so there is nowhere to store the link,
  // yet the window must still come forward.
  platform::AppHandle bare;
  bare.set_windows(&windows_);
  register_deep_link(bare);
  ASSERT_TRUE(bare.emit(kNewUrlEvent, Json::array({"quorlet-networktools://config?data=abc"})));
  EXPECT_EQ(windows_.calls(), main_forward());
}

TEST_F(DeepLinkListener, LogLinesCarryTheDataLengthNotTheData) {
  // Must exist before the raise, since it redirects the log to the file that text() reads.
  testlib::LogCapture capture;
  raise(Json::array({"quorlet-networktools://config?data=SECRET-TOKEN-123&apply=1#SECRET-FRAGMENT"}));
  const std::string log = capture.text();
  // The query is "data=" (5), the value (16) and "&apply=1" (8), 29 bytes in all; the fragment has
  // 15.
  EXPECT_NE(log.find(R"(Received deep link: ["quorlet-networktools://config?<29 bytes>#<15 bytes>"])"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Received config data: data-len=16 apply=true"), std::string::npos) << log;
  // Value and fragment both begin with SECRET, so this one search covers a leak of either, in any
  // line of the log.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST(ShowDashboard, UnminimisesShowsAndFocusesTheMainWindowOnly) {
  platform::AppHandle app;
  show_dashboard(app);  // no window service at all: nothing to do

  // The other window is listed first, to show that main is picked by its label and not its
  // position.
  testing::RecordingWindows with_main({"sing-box-log", "main"});
  app.set_windows(&with_main);
  show_dashboard(app);
  EXPECT_EQ(with_main.calls(), (std::vector<std::string>{"unminimize:main", "show:main", "set_focus:main"}));

  testing::RecordingWindows failing({"main"});
  // Refused requests are still recorded, which is how the count below can see all three attempts.
  failing.fail_requests(true);
  app.set_windows(&failing);
  show_dashboard(app);
  EXPECT_EQ(failing.calls().size(), 3u);  // failures do not stop the sequence

  testing::RecordingWindows without_main({"sing-box-log"});
  app.set_windows(&without_main);
  show_dashboard(app);
  // Without a main window no other window is used in its place.
  EXPECT_TRUE(without_main.calls().empty());
}

}  // namespace
}  // namespace varnox::app
