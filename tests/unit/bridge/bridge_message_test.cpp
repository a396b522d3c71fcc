// The pure parts of the page bridge and the URI scheme.
#include <gtest/gtest.h>

#include "platform/gtk/bridge.hpp"
#include "platform/gtk/scheme.hpp"
#include "platform/raw_json.hpp"

namespace varnox::platform {
namespace {

TEST(BridgeMessage, ParsesCallsAndRefusesMalformedOnes) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"cmd":"get_engine_state","args":{}})", ""},
      {R"({"cmd":"get_engine_state"})", ""},
      {R"({"cmd":"get_engine_state","args":null})", ""},
      {R"({"cmd":"x","args":[1,2]})", "invalid args for command `x`: expected an object"},
      {R"({"cmd":"x","args":"text"})", "invalid args for command `x`: expected an object"},
      {R"({"cmd":5,"args":{}})", "invalid message: missing command name"},
      {R"({"args":{}})", "invalid message: missing command name"},
      {R"(["cmd","x"])", "invalid message: expected an object {cmd, args}"},
      {R"({"cmd":"x",)", "invalid message: expected an object {cmd, args}"},
      {"", "invalid message: expected an object {cmd, args}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = parse_bridge_message(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(message) << message.error();
      EXPECT_TRUE(message->args.is_object());
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), c.error);
    }
  }
}

TEST(BridgeMessage, OversizedMessagesAreRefusedBeforeParsing) {
  std::string huge = R"({"cmd":"x","args":{"blob":")" + std::string(kMaxMessageBytes, 'a') + R"("}})";
  auto message = parse_bridge_message(huge);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), "invalid message: arguments too large");
}

TEST(BridgeMessage, PluginCommandsSplitAtTheBar) {
  std::string plugin, command;
  EXPECT_TRUE(split_plugin_command("plugin:store|get", plugin, command));
  EXPECT_EQ(plugin, "store");
  EXPECT_EQ(command, "get");
  EXPECT_FALSE(split_plugin_command("plugin:store", plugin, command));
  EXPECT_FALSE(split_plugin_command("get_engine_state", plugin, command));
}

TEST(BridgeMessage, RepliesAreJsonTextEvenForInvalidUtf8) {
  EXPECT_EQ(reply_json(nlohmann::ordered_json{{"kind", "idle"}, {"epoch", 0}}), R"({"ok":{"kind":"idle","epoch":0}})");
  EXPECT_EQ(reply_json(tl::unexpected(std::string("boom \"quoted\""))), R"({"err":"boom \"quoted\""})");
  const std::string bad = reply_json(nlohmann::ordered_json(std::string("a\xff" "b")));
  EXPECT_EQ(bad, "{\"ok\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(BridgeMessage, RawJsonMembersGoOutVerbatimAtAnyDepth) {
  nlohmann::ordered_json answer = {{"data", platform::raw_json(R"({"a":[1,"\u00e9"],"b":null})")},
                                   {"headers", {{"k", "v"}}},
                                   {"status", 200}};
  EXPECT_EQ(reply_json(answer), R"({"ok":{"data":{"a":[1,"\u00e9"],"b":null},"headers":{"k":"v"},"status":200}})");
  EXPECT_EQ(reply_json(nlohmann::ordered_json::array({1, {{"x", platform::raw_json("[]")}}})), R"({"ok":[1,{"x":[]}]})");
  // Binary values of another kind are not raw text.
  EXPECT_FALSE(platform::raw_json_text(nlohmann::ordered_json::binary({1, 2}, 7)));
  EXPECT_EQ(platform::raw_json_text(platform::raw_json("null")), "null");
}

TEST(Scheme, RequestPathsStayInsideTheInterface) {
  struct Case {
    const char* path;
    const char* expected;  // "" = refused
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"//assets/./app.js", "assets/app.js"},
      {"/../etc/passwd", ""},
      {"/assets/../../x", ""},
      {"/%2e%2e/x", ""},
      {"/a\\b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resource_relative_path(c.path), c.expected);
  }
}

TEST(Scheme, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for("index.html"), "text/html");
  EXPECT_EQ(mime_type_for("assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("assets/index.css"), "text/css");
  EXPECT_EQ(mime_type_for("icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace varnox::platform
