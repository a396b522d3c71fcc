// The real application under Xvfb: the page bridge, events and origins.
#include <gtest/gtest.h>

#include <thread>

#include "app_process.hpp"

namespace varnox::testing {
namespace {

using nlohmann::json;

// Our page, not the initial empty document, has finished loading.
constexpr const char* kPageLoaded = "location.protocol === 'varnox:' && document.readyState === 'complete'";

// GoogleTest makes a new fixture for each test, so each one gets its own session bus. The
// AppProcess is a local of the test body and is therefore gone before the bus is destroyed.
class BridgeTest : public ::testing::Test {
 protected:
  SessionBus bus_;
};

// Replies are wrapped: a value arrives under `ok`, a failure under `err`. The second check
// compares the raw reply text, because a parsed nlohmann::json object sorts its members and would
// hide a change of order.
TEST_F(BridgeTest, CommandsAnswerValuesAndRejectWithTheErrorText) {
  AppProcess app(bus_);
  app.wait_for(kPageLoaded);
  EXPECT_EQ(app.invoke("get_engine_state"), (json{{"ok", {{"kind", "idle"}, {"epoch", 0}}}}));
  // Member order of the answer is kept.
  EXPECT_EQ(app.script("return await window.webkit.messageHandlers.varnox.postMessage("
                       "{cmd: 'get_engine_state', args: {}});"),
            R"({"ok":{"kind":"idle","epoch":0}})");

  struct Case {
    const char* name;
    json message;
    std::string expected_error;
  };
  // Names are matched exactly, with no case folding or trimming. In the trailing blank case the
  // expected text has two blanks before "not found": one belongs to the name, the other to the
  // message.
  const Case cases[] = {
      {"unknown name", {{"cmd", "x"}, {"args", json::object()}}, "Command x not found"},
      {"case differs", {{"cmd", "Get_engine_state"}, {"args", json::object()}}, "Command Get_engine_state not found"},
      {"trailing blank", {{"cmd", "get_engine_state "}, {"args", json::object()}}, "Command get_engine_state  not found"},
      {"non-object args", {{"cmd", "get_engine_state"}, {"args", json::array({1})}},
       "invalid args for command `get_engine_state`: expected an object"},
      {"missing name", {{"args", json::object()}}, "invalid message: missing command name"},
      {"unknown plugin", {{"cmd", "plugin:nothing|here"}, {"args", json::object()}},
       "plugin:nothing|here not allowed: the window `main` has no permission for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the raw handler the reply is a string of JSON text, so it is parsed here before its
    // members can be checked.
    auto reply = nlohmann::json::parse(app.script(
        "return await window.webkit.messageHandlers.varnox.postMessage(" + c.message.dump() + ");").get<std::string>());
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_EQ(reply["err"], c.expected_error);
  }
  // A message that is not an object at all.
  auto reply = nlohmann::json::parse(
      app.script("return await window.webkit.messageHandlers.varnox.postMessage('get_engine_state');").get<std::string>());
  EXPECT_EQ(reply["err"], "invalid message: expected an object {cmd, args}");
  // The backend is still alive after all of that.
  EXPECT_EQ(app.invoke("get_engine_state")["ok"]["kind"], "idle");
}

// Calls and replies larger than a message piece, through the raw protocol:
// the call's JSON text sent in pieces and run as one call, the reply's text
// announced and taken piece by piece, and both whole.
TEST_F(BridgeTest, LargeCallsAndRepliesCrossInPieces) {
  AppProcess app(bus_);
  app.wait_for(kPageLoaded);
  // The text is four characters repeated 1,500,000 times. Escaping the quote and the backslash
  // makes six of them, so the call is a little over 9,000,000 characters and goes out in ten
  // pieces of at most 999,999. A cut may fall inside an escape, so a piece need not be valid JSON
  // by itself; only the joined text is parsed.
  const auto result = app.script(R"(
    const post = (m) => window.webkit.messageHandlers.varnox.postMessage(m);
    // Two-byte characters in UTF-8, and quotes and backslashes to escape.
    const text = 'é"\\x'.repeat(1500000);
    const call = JSON.stringify({cmd: 'plugin:fs|write_text_file', args: {path: 'big.txt', data: text, options: {baseDir: 'AppConfig'}}});
    const appended = [];
    for (let i = 0; i < call.length; i += 999999)
      appended.push(await post({cmd: 'bridge:append', args: {id: 'w1', text: call.slice(i, i + 999999)}}));
    const sent = await post({cmd: 'bridge:send', args: {id: 'w1'}});
    const again = await post({cmd: 'bridge:send', args: {id: 'w1'}});
    const header = JSON.parse(await post({cmd: 'plugin:fs|read_text_file', args: {path: 'big.txt', options: {baseDir: 'AppConfig'}}}));
    const pieces = [];
    for (let i = 0; i < header.pieces.count; i++) pieces.push(await post({cmd: 'bridge:take', args: {id: header.pieces.id, index: i}}));
    const gone = await post({cmd: 'bridge:take', args: {id: header.pieces.id, index: 0}});
    return {appended: [...new Set(appended)], sent, again, count: header.pieces.count,
            whole: JSON.parse(pieces.join('')).ok === text, gone};)",
                                 "main", std::chrono::seconds(60));
  // The page reduced the append replies to their distinct values, so a single entry means that all
  // pieces were answered alike.
  EXPECT_EQ(result["appended"], json::array({R"({"ok":null})"})) << result.dump();
  EXPECT_EQ(result["sent"], R"({"ok":null})");
  // Sending uses up the collected pieces, so a second send with the same id finds none.
  EXPECT_EQ(json::parse(result["again"].get<std::string>())["err"], "invalid message: no pieces were sent");
  EXPECT_GE(result["count"].get<int>(), 4);
  EXPECT_EQ(result["whole"], true);
  // Once the last piece has been taken the reply is released, and asking for its first piece again
  // answers null.
  EXPECT_EQ(result["gone"], nullptr);
}

TEST_F(BridgeTest, EventsReachThePagesOfEveryWindow) {
  AppProcess app(bus_);
  app.wait_for(kPageLoaded);
  app.op({{"op", "create"}, {"window", "sing-box-log"}, {"url", "index.html?windowTag=sing-box-log"}});
  app.wait_for(kPageLoaded, "sing-box-log");
  // Wraps the page's event entry: each call is noted in __seen and then passed on with the same
  // receiver and arguments, so the page still handles the event.
  const std::string record =
      "window.__seen = []; window.__VARNOX__.__orig = window.__VARNOX__.dispatchEvent;"
      "const orig = window.__VARNOX__.dispatchEvent;"
      "window.__VARNOX__.dispatchEvent = function(n, p) { window.__seen.push([n, p]); return orig.apply(this, arguments); };"
      "return true;";
  // The page's code must have installed dispatchEvent before it is wrapped; otherwise the recorder
  // would save an undefined original, and the page's later assignment would replace the wrapper.
  for (const char* window : {"main", "sing-box-log"})
    app.wait_for("window.__VARNOX__ && typeof window.__VARNOX__.dispatchEvent === 'function'", window);
  app.script(record, "main");
  app.script(record, "sing-box-log");
  const json state = {{"kind", "running"}, {"since", 5}, {"epoch", 7}, {"mode", "mixed"}};
  // Emitted from the second window and expected in both, so the sender receives its own event too.
  auto emitted = app.invoke("plugin:event|emit", {{"event", "engine-state"}, {"payload", state}}, "sing-box-log");
  ASSERT_TRUE(emitted.contains("ok")) << emitted.dump();
  for (const char* window : {"main", "sing-box-log"}) {
    SCOPED_TRACE(window);
    // The expression yields the array itself once it is not empty, so the wait also returns the
    // recorded calls.
    auto seen = app.wait_for("window.__seen.length > 0 && window.__seen", window);
    EXPECT_EQ(seen[0][0], "engine-state");
    EXPECT_EQ(seen[0][1], state);
  }
  // A window outside the grant may not use the services.
  app.op({{"op", "create"}, {"window", "other"}, {"url", "index.html?windowTag=other"}});
  app.wait_for(kPageLoaded, "other");
  EXPECT_EQ(app.invoke("plugin:event|emit", {{"event", "x"}}, "other")["err"],
            "plugin:event|emit not allowed: the window `other` has no permission for it");
}

TEST_F(BridgeTest, ResultsThatLookLikeScriptAreNeverRun) {
  AppProcess app(bus_);
  app.wait_for(kPageLoaded);
  // Tries to break out of a double-quoted string, a script element and a single-quoted string.
  // Each attempt assigns a different number to __pwned, and the last check requires that the
  // variable was never set.
  const std::string nasty = "\"); window.__pwned = 1; (\"</script><script>window.__pwned = 2</script>'; window.__pwned=3;//";
  // In an error text...
  auto reply = app.invoke(nasty);
  EXPECT_EQ(reply["err"], "Command " + nasty + " not found");
  // ...and in an event payload delivered to the page.
  // The page's code has installed its event entry.
  app.wait_for("window.__VARNOX__ && typeof window.__VARNOX__.dispatchEvent === 'function'");
  app.script("window.__got = null; const o = window.__VARNOX__.dispatchEvent;"
             "window.__VARNOX__.dispatchEvent = function(n, p) { if (n === 'x') window.__got = p; return o.apply(this, arguments); };"
             "return true;");
  auto emitted = app.invoke("plugin:event|emit", {{"event", "x"}, {"payload", nasty}});
  ASSERT_TRUE(emitted.contains("ok")) << emitted.dump();
  // The payload must arrive character for character. Waiting for it also makes sure that delivery
  // has happened before __pwned is looked at.
  EXPECT_EQ(app.wait_for("window.__got"), nasty) << app.script("return String(window.__VARNOX__.dispatchEvent);");
  EXPECT_EQ(app.script("return window.__pwned === undefined;"), true);
}

TEST_F(BridgeTest, PagesOfAnotherOriginCannotCall) {
  AppProcess app(bus_);
  app.wait_for(kPageLoaded);
  // Navigation away from our own pages is refused outright.
  app.script("window.location.href = 'http://127.0.0.1:45678/'; return true;");
  // A refused navigation leaves nothing in the page to wait for, so the test gives it a fixed half
  // second before checking that the page is still ours.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(app.script("return window.location.protocol;"), "varnox:") << app.output();
  // A page that is not ours (about:blank content) gets a refusal.
  app.op({{"op", "load_html"}, {"window", "main"}, {"html", "<p id=foreign>foreign</p>"}, {"base", ""}});
  app.wait_for("document.getElementById('foreign') !== null");
  // The foreign page can still post a message to the handler; the refusal comes back as an
  // ordinary `err` reply.
  auto reply = app.invoke("get_engine_state");
  EXPECT_EQ(reply["err"], "command calls are only accepted from the application's own pages");
}

}  // namespace
}  // namespace varnox::testing
