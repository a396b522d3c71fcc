// The subscription body's sorted text: byte for byte what nlohmann's tree
// gives, for the ordinary and the awkward cases, and nothing for non-JSON.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/config_fetch_json.hpp"

namespace varnox::commands {
namespace {

std::optional<std::string> reference(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed.dump();
}

TEST(SortedJson, SameBytesAsTheTreeForEveryKindOfValue) {
  const char* cases[] = {
      R"({"b":1,"a":{"z":0,"y":[1,{"d":null,"c":true}]},"b":2})",
      R"({"":1,"a":2,"A":3,"ä":4,"aa":5,"a\u0000":6})",
      R"(["\"\\\/\b\f\n\r\t","\u0001\u001f\u007f","\u00e9\u4e2d","\ud83d\ude00","a\u0000b"])",
      R"([0,-1,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615])",
      R"([1.0,1.5,-0.0,1e2,1E-7,123456789012345678901234567890,0.1,2.5e300,-1.25e-300,3.141592653589793])",
      R"([-0])",
      R"(  {"k" : [ ] , "o" : { } }  )",
      R"("just a string")",
      R"(42)",
      R"(null)",
      "\xEF\xBB\xBF{\"bom\":1}",
      R"({"x":1e400})",
      R"({"a":1,"a":{"b":1},"a":[2]})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(sorted_compact_json(body), reference(body));
  }
}

TEST(SortedJson, NotJsonGivesNothing) {
  for (const char* body : {"", "<html></html>", "{\"a\":1", "{\"a\":1}}", "{'a':1}", "[1,]", "\"\xff\"",
                           "[\"\\ud800\"]", "[\"\\udc00\"]", "{\"a\":01}", "NaN"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(sorted_compact_json(body), reference(body));
    EXPECT_FALSE(sorted_compact_json(body).has_value());
  }
}

std::string nested(std::size_t levels, const std::string& open = "[", const std::string& close = "]",
                   const std::string& innermost = "0") {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += innermost;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// Deep bodies used to reach nlohmann (simdjson stops at 1024 levels), whose
// writer then ran the stack out at about 70,000 levels. The bound holds on
// both paths: the fast one, and the one a byte-order mark sends to nlohmann.
TEST(SortedJson, BodiesNestedBeyondTheBoundAreRefusedOnBothPaths) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {nested(512), true},
      {bom + nested(512), true},
      {nested(511, "{\"k\":", "}"), true},
      {nested(513), false},
      {bom + nested(513), false},
      {nested(600, "{\"k\":", "}"), false},
      // An empty innermost container is a level of its own: simdjson counts
      // it differently from one that holds a value, our bound does not.
      {nested(511, "[", "]", "[]"), true},
      {bom + nested(511, "[", "]", "[]"), true},
      {nested(511, "{\"k\":", "}", "{}"), true},
      {nested(512, "[", "]", "[]"), false},
      {bom + nested(512, "[", "]", "[]"), false},
      {nested(512, "{\"k\":", "}", "{}"), false},
      {nested(512, "[", "]", "{}"), false},
      {nested(70000), false},
      {bom + nested(70000), false},
      {bom + nested(70000, "{\"a\":", "}"), false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + std::string(5000, '[') + "\\\"[\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40) + "... (" + std::to_string(c.body.size()) + " bytes)");
    const auto got = sorted_compact_json(c.body);
    EXPECT_EQ(got.has_value(), c.accepted);
    if (c.accepted) EXPECT_EQ(got, reference(c.body));
  }
}

// Random documents with repeated keys, escapes and numbers of every kind.
TEST(SortedJson, RandomDocumentsMatchTheTree) {
  std::mt19937 random(20261217);
  const std::vector<std::string> keys = {"a", "b", "tag", "Tag", "outbounds", "\\u00e9", "\\n", "x y", "", "b"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (random() % (depth > 4 ? 5 : 7)) {
      case 0: return std::to_string(static_cast<std::int64_t>(random()) - (1ll << 31));
      case 1: return std::to_string(random() % 1000) + "." + std::to_string(random() % 1000) + "e" +
                     std::to_string(static_cast<int>(random() % 40) - 20);
      case 2: return "\"s\\\"" + std::to_string(random()) + "\\t\\u4e2d\"";
      case 3: return random() % 2 ? "true" : "null";
      case 4: return "\"plain\"";
      case 5: {
        std::string out = "[";
        for (int n = static_cast<int>(random() % 4); n > 0; --n) out += value(depth + 1) + (n > 1 ? "," : "");
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = static_cast<int>(random() % 6); n > 0; --n)
          out += "\"" + keys[random() % keys.size()] + "\":" + value(depth + 1) + (n > 1 ? "," : "");
        return out + "}";
      }
    }
  };
  for (int i = 0; i < 300; ++i) {
    const std::string body = "{\"root\":" + value(0) + ",\"root\":" + value(0) + "}";
    ASSERT_EQ(sorted_compact_json(body), reference(body)) << body;
  }
}

}  // namespace
}  // namespace varnox::commands
