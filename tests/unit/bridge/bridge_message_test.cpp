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
  // Missing and null args are accepted, but an array or a string is not. Broken JSON, empty text
  // and a top-level array share one message. For the depth limit, the outer object and args are
  // two levels, so 510 brackets reach exactly 512 and pass, while 511 make 513 and fail.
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
      // The page relays subscription data; its answers and the plugins'
      // uses of a tree recurse once per level.
      {R"({"cmd":"x","args":{"a":)" + std::string(510, '[') + std::string(510, ']') + "}}", ""},
      {R"({"cmd":"x","args":{"a":)" + std::string(511, '[') + std::string(511, ']') + "}}",
       "invalid message: nested deeper than 512 levels"},
      {R"({"cmd":"x","args":{"a":)" + std::string(70000, '[') + std::string(70000, ']') + "}}",
       "invalid message: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // The deepest case is over 140000 characters long, so only its start goes into the trace.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto message = parse_bridge_message(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(message) << message.error();
      // Also holds for the rows without args or with null, so a command handler can rely on
      // getting an object.
      EXPECT_TRUE(message->args.is_object());
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), c.error);
    }
  }
}

TEST(BridgeMessage, OversizedMessagesAreRefusedBeforeParsing) {
  // The blob alone fills the limit and the wrapper exceeds it. The JSON is otherwise valid, so
  // size is the only ground for refusal.
  std::string huge = R"({"cmd":"x","args":{"blob":")" + std::string(kMaxMessageBytes, 'a') + R"("}})";
  auto message = parse_bridge_message(huge);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), "invalid message: arguments too large");
}

// A plugin call needs both the "plugin:" prefix and the bar. The two strings are outputs, and
// their content is checked only after a true result.
TEST(BridgeMessage, PluginCommandsSplitAtTheBar) {
  std::string plugin, command;
  EXPECT_TRUE(split_plugin_command("plugin:store|get", plugin, command));
  EXPECT_EQ(plugin, "store");
  EXPECT_EQ(command, "get");
  EXPECT_FALSE(split_plugin_command("plugin:store", plugin, command));
  EXPECT_FALSE(split_plugin_command("get_engine_state", plugin, command));
}

// An answer is wrapped in "ok" and a failure in "err". The ordered type keeps members as inserted,
// "kind" before "epoch". By default nlohmann's dump() throws on a byte such as FF, so the reply
// must replace it instead.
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
  // Gives back the text the value was made from, here the word null, which is not the same as
  // having no raw text.
  EXPECT_EQ(platform::raw_json_text(platform::raw_json("null")), "null");
}

TEST(Scheme, RequestPathsStayInsideTheInterface) {
  struct Case {
    const char* path;
    const char* expected;  // "" = refused
  };
  // Empty and "." segments are dropped, and an empty path means the start page. Escapes count as
  // the characters they stand for, so "%2e%2e" is refused like "..", and a backslash is refused
  // outright.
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

TEST(BridgePieces, SplitsTextWithoutCuttingACharacter) {
  // "é" is two bytes, "🇯" four: no piece may end inside either.
  const std::string text = "ab\xC3\xA9" "cd\xF0\x9F\x87\xAF" "e";
  // The text is 11 bytes long, so the limits run from 1, smaller than some characters, to 12,
  // where everything fits in one piece.
  for (std::size_t max = 1; max <= text.size() + 1; ++max) {
    SCOPED_TRACE(max);
    const auto pieces = split_utf8(text, max);
    std::string joined;
    for (const auto piece : pieces) {
      EXPECT_FALSE(piece.empty());
      // A piece starts at a character: never at a continuation byte.
      EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xC0, 0x80);
      // Longer than the limit only when one character is.
      if (piece.size() > max) {
        // The longest character has four bytes, so only the limits 1 to 3 can be exceeded.
        EXPECT_LT(max, 4u);
      }
      joined += piece;
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_TRUE(split_utf8("", 4).empty());
}

// Path and query are cut off, but the port stays because it belongs to the origin. An address
// without an authority, like about:blank, comes back whole.
TEST(BridgePieces, OriginIsSchemeAndAuthority) {
  EXPECT_EQ(origin_of("varnox://localhost/index.html?x=1"), "varnox://localhost");
  EXPECT_EQ(origin_of("varnox://localhost"), "varnox://localhost");
  EXPECT_EQ(origin_of("http://127.0.0.1:8080/a/b"), "http://127.0.0.1:8080");
  EXPECT_EQ(origin_of("about:blank"), "about:blank");
}

// keep_reply() stores the text and returns a small JSON header with an id and a piece count;
// take() then hands out one piece by id, index and origin. The text is at least 12 bytes longer
// than two full pieces, so a third is needed.
TEST(BridgePieces, ALongReplyIsTakenPieceByPieceByItsOwnOriginOnly) {
  PieceStore store;
  std::string text = "{\"ok\":\"";
  while (text.size() < 2 * kPieceBytes + 10) text += "\xF0\x9F\x87\xAF";  // four-byte characters
  text += "\"}";
  const auto header = nlohmann::json::parse(store.keep_reply(text, "varnox://localhost"));
  const std::string id = header["pieces"]["id"];
  const std::size_t count = header["pieces"]["count"];
  EXPECT_EQ(count, 3u);
  // Another origin gets nothing, and takes nothing away.
  EXPECT_FALSE(store.take(id, 0, "http://127.0.0.1:1"));
  EXPECT_FALSE(store.take("unknown", 0, "varnox://localhost"));
  // Indexes start at 0, so the count itself is one past the end.
  EXPECT_FALSE(store.take(id, count, "varnox://localhost"));
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    auto piece = store.take(id, i, "varnox://localhost");
    ASSERT_TRUE(piece) << i;
    // The limit holds even with four-byte characters, because a piece ends early and never runs
    // over.
    EXPECT_LE(piece->size(), kPieceBytes);
    joined += *piece;
  }
  EXPECT_EQ(joined, text);
  // Forgotten after its last piece.
  EXPECT_FALSE(store.take(id, 0, "varnox://localhost"));
}

TEST(BridgePieces, RepliesNeverTakenAreDroppedOldestFirst) {
  PieceStore store;
  std::vector<std::string> ids;
  // Runs once more than kMaxEntries, so the last reply pushes out the first.
  for (std::size_t i = 0; i <= PieceStore::kMaxEntries; ++i)
    ids.push_back(nlohmann::json::parse(store.keep_reply("\"x\"", "o"))["pieces"]["id"]);
  EXPECT_NE(ids.front(), ids.back());
  EXPECT_FALSE(store.take(ids.front(), 0, "o"));
  EXPECT_TRUE(store.take(ids.back(), 0, "o"));
}

TEST(BridgePieces, ACallIsAssembledFromItsPiecesWithinTheMessageCap) {
  PieceStore store;
  // Pieces are joined per id in the order they arrive; the one for "b" in between must not end up
  // in the call for "a".
  ASSERT_TRUE(store.append("a", R"({"cmd":"x","ar)"));
  ASSERT_TRUE(store.append("b", "other"));
  ASSERT_TRUE(store.append("a", R"(gs":{"v":1}})"));
  auto whole = store.finish("a");
  ASSERT_TRUE(whole);
  auto message = parse_bridge_message(*whole);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->cmd, "x");
  EXPECT_EQ(message->args, (nlohmann::json{{"v", 1}}));
  // finish() also removes the call, so asking again finds nothing.
  EXPECT_EQ(store.finish("a").error(), "invalid message: no pieces were sent");
  EXPECT_EQ(store.finish("b").value(), "other");

  // Past the cap the call is refused and forgotten.
  const std::string big(kMaxMessageBytes / 2 + 1, 'x');
  // Half the cap plus one byte fits once, but two of them exceed it.
  ASSERT_TRUE(store.append("c", big));
  EXPECT_EQ(store.append("c", big).error(), "invalid message: arguments too large");
  EXPECT_FALSE(store.finish("c"));

  // Only a few calls may be assembled at once.
  for (std::size_t i = 0; i < PieceStore::kMaxEntries; ++i) ASSERT_TRUE(store.append("d" + std::to_string(i), "."));
  // By now "a" and "b" are finished and "c" was dropped, so the loop could fill every slot. Here
  // the newcomer is refused, whereas stored replies make room by losing the oldest.
  EXPECT_EQ(store.append("e", ".").error(), "invalid message: too many calls in pieces");
}

// Only the ending of the name counts, and a name without an extension falls back to plain binary
// data.
TEST(Scheme, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for("index.html"), "text/html");
  EXPECT_EQ(mime_type_for("assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("assets/index.css"), "text/css");
  EXPECT_EQ(mime_type_for("icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("blob"), "application/octet-stream");
}

TEST(Scheme, PolicyAdmitsOnlyWellFormedScriptHashes) {
  const std::string kWithoutHashes =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; "
      "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* http://localhost:* ws://localhost:*; "
      "frame-src 'none'; object-src 'none'; base-uri 'self'";
  EXPECT_EQ(content_security_policy({}), kWithoutHashes);

  const std::string good = "sha256-/YnVnJreUskROaAojiAvILfvHVyFL1u5eRmouVA7UcA=";
  const std::string other = "sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng=";
  // Everything but the script sources stays as it was.
  std::string expected = kWithoutHashes;
  // 17 is the length of "script-src 'self'". Each accepted hash is added in single quotes, in list
  // order.
  expected.replace(expected.find("script-src 'self'"), 17, "script-src 'self' '" + good + "' '" + other + "'");
  EXPECT_EQ(content_security_policy({good, other}), expected);

  // A list entry can name one script, never widen the policy: whatever is not
  // a bare hash is left out.
  const std::vector<std::string> refused = {
      "",
      "sha256-",
      good + "' 'unsafe-inline",
      good + "; script-src *",
      "'unsafe-inline'",
      "sha384-/YnVnJreUskROaAojiAvILfvHVyFL1u5eRmouVA7UcA=",
      "sha256-/YnVnJreUskROaAojiAvILfvHVyFL1u5eRmouVA7Uc",
      "sha256-/YnVnJreUskROaAojiAvILfvHVyFL1u5eRmou A7UcA=",
      " " + good,
  };
  // Each entry is tried alone and must leave the policy untouched. A correct hash with a leading
  // space or extra text is refused whole, neither trimmed nor partly used.
  for (const auto& entry : refused) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(content_security_policy({entry}), kWithoutHashes);
  }
}

}  // namespace
}  // namespace varnox::platform
