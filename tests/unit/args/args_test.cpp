// Reading command arguments out of the page's JSON object, as tables of
// (arguments, expected value or exact error text).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "lib/args.hpp"

namespace varnox::lib {
namespace {

using nlohmann::json;

// An expected error text (distinct from a text value).
struct Error {
  std::string text;
};
// Makes a table row select the error alternative; in a table of text values a bare string would
// count as a successful result.
Error err(std::string text) { return Error{std::move(text)}; }

// Either the decoded value or the error text.
template <class T>
using Expected = std::variant<T, Error>;

// Compares one reader's result with its table entry. T is deduced from both arguments, so the
// entry needs the reader's exact value type, such as std::optional<std::uint16_t>. A failed ASSERT
// leaves only this helper, so the caller's loop goes on to the remaining rows, and the label tells
// which row failed.
template <class T>
void check(const Result<T>& got, const Expected<T>& want, const std::string& label) {
  // A null pointer here means the entry holds a value, so success is expected.
  if (const auto* error = std::get_if<Error>(&want)) {
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error(), error->text) << label;
  } else {
    // The streamed error() is evaluated only if the assertion fails, which is exactly when an
    // error exists to be read.
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
    EXPECT_EQ(*got, std::get<T>(want)) << label;
  }
}

// An absent key and an explicit null both give an empty optional. Both ends of the 16-bit range, 0
// and 65535, are accepted. An integer outside it is an "invalid value", whereas any other JSON
// kind is an "invalid type"; that includes 80.0, which is refused although it is a whole number.
TEST(Args, OptionalPort) {
  using Port = std::optional<std::uint16_t>;
  struct Case {
    const char* args;
    Expected<Port> want;
  } cases[] = {
      {R"({})", Port{}},
      {R"({"port":null})", Port{}},
      {R"({"port":7890})", Port{7890}},
      {R"({"port":0})", Port{0}},
      {R"({"port":65535})", Port{65535}},
      {R"({"port":7890,"other":"ignored"})", Port{7890}},
      {R"({"Port":7890})", Port{}},  // keys are exact
      {R"({"port":65536})",
       err("invalid args `port` for command `prestart_check`: invalid value: integer `65536`, expected u16")},
      {R"({"port":70000})",
       err("invalid args `port` for command `prestart_check`: invalid value: integer `70000`, expected u16")},
      {R"({"port":-1})",
       err("invalid args `port` for command `prestart_check`: invalid value: integer `-1`, expected u16")},
      {R"({"port":"7890"})",
       err("invalid args `port` for command `prestart_check`: invalid type: string \"7890\", expected u16")},
      {R"({"port":80.5})",
       err("invalid args `port` for command `prestart_check`: invalid type: floating point `80.5`, expected u16")},
      {R"({"port":80.0})",
       err("invalid args `port` for command `prestart_check`: invalid type: floating point `80.0`, expected u16")},
      {R"({"port":true})",
       err("invalid args `port` for command `prestart_check`: invalid type: boolean `true`, expected u16")},
      {R"({"port":[7890]})",
       err("invalid args `port` for command `prestart_check`: invalid type: sequence, expected u16")},
      {R"({"port":{"n":1}})",
       err("invalid args `port` for command `prestart_check`: invalid type: map, expected u16")},
  };
  // Both names appear in the error text, and the key also picks the member, so they must match
  // what the table spells out.
  for (const auto& c : cases) check(optional_port(json::parse(c.args), "prestart_check", "port"), c.want, c.args);
}

// Unlike the optional readers, this one tells absence from null: no key is reported as missing,
// while null is a value of the wrong type. An empty string is a valid text and passes.
TEST(Args, RequiredText) {
  struct Case {
    const char* args;
    Expected<std::string> want;
  } cases[] = {
      {R"({"url":"https://example.test/sub"})", std::string("https://example.test/sub")},
      {R"({"url":""})", std::string("")},
      {R"({})", err("invalid args `url` for command `verify_deep_link_url`: "
                            "command verify_deep_link_url missing required key url")},
      {R"({"url":null})",
       err("invalid args `url` for command `verify_deep_link_url`: invalid type: null, expected a string")},
      {R"({"url":12})",
       err("invalid args `url` for command `verify_deep_link_url`: invalid type: integer `12`, expected a string")},
      {R"({"url":false})", err("invalid args `url` for command `verify_deep_link_url`: "
                                       "invalid type: boolean `false`, expected a string")},
  };
  for (const auto& c : cases)
    check(required_text(json::parse(c.args), "verify_deep_link_url", "url"), c.want, c.args);
}

// Nothing is converted to a boolean: 1, "true" and null are all type errors. The key must match
// letter for letter, so {"is_error":true} is reported as a missing isError.
TEST(Args, RequiredFlag) {
  struct Case {
    const char* args;
    Expected<bool> want;
  } cases[] = {
      {R"({"isError":true})", true},
      {R"({"isError":false})", false},
      {R"({})", err("invalid args `isError` for command `read_logs`: command read_logs missing required key isError")},
      {R"({"is_error":true})",
       err("invalid args `isError` for command `read_logs`: command read_logs missing required key isError")},
      {R"({"isError":"true"})",
       err("invalid args `isError` for command `read_logs`: invalid type: string \"true\", expected a boolean")},
      {R"({"isError":1})",
       err("invalid args `isError` for command `read_logs`: invalid type: integer `1`, expected a boolean")},
      {R"({"isError":null})",
       err("invalid args `isError` for command `read_logs`: invalid type: null, expected a boolean")},
  };
  for (const auto& c : cases) check(required_flag(json::parse(c.args), "read_logs", "isError"), c.want, c.args);
}

// Any string passes unchanged, "anything at all" included, so whoever uses the theme has to decide
// which names are meaningful. Only a value of another type is an error here.
TEST(Args, OptionalTheme) {
  using Theme = std::optional<std::string>;
  struct Case {
    const char* args;
    Expected<Theme> want;
  } cases[] = {
      {R"({})", Theme{}},
      {R"({"theme":null})", Theme{}},
      {R"({"theme":"dark"})", Theme{"dark"}},
      {R"({"theme":"anything at all"})", Theme{"anything at all"}},
      {R"({"theme":1})", err("invalid args `theme` for command `set_native_window_theme`: "
                                     "invalid type: integer `1`, expected a string")},
  };
  for (const auto& c : cases)
    check(optional_text(json::parse(c.args), "set_native_window_theme", "theme"), c.want, c.args);
}

// The comparison is exact: different case, a shortened name or a trailing space makes an unknown
// variant, quoted as it was received. An empty string is also an unknown variant, not a missing
// key.
TEST(Args, ProxyModeByExactVariantName) {
  using engine::ProxyMode;
  // Shared by the unknown-variant and wrong-type messages; a missing key does not list the
  // choices. Being a std::string, it can be appended to a literal.
  const std::string expected = "expected one of `SystemProxy`, `ManualProxy`, `TunProxy`";
  struct Case {
    const char* args;
    Expected<ProxyMode> want;
  } cases[] = {
      {R"({"mode":"SystemProxy"})", ProxyMode::SystemProxy},
      {R"({"mode":"ManualProxy"})", ProxyMode::ManualProxy},
      {R"({"mode":"TunProxy"})", ProxyMode::TunProxy},
      {R"({"mode":"tun"})", err("invalid args `mode` for command `start`: unknown variant `tun`, " + expected)},
      {R"({"mode":"systemproxy"})", err("invalid args `mode` for command `start`: unknown variant `systemproxy`, " + expected)},
      {R"({"mode":"TunProxy "})", err("invalid args `mode` for command `start`: unknown variant `TunProxy `, " + expected)},
      {R"({"mode":""})", err("invalid args `mode` for command `start`: unknown variant ``, " + expected)},
      {R"({})", err("invalid args `mode` for command `start`: command start missing required key mode")},
      {R"({"mode":null})", err("invalid args `mode` for command `start`: invalid type: null, " + expected)},
      {R"({"mode":2})", err("invalid args `mode` for command `start`: invalid type: integer `2`, " + expected)},
  };
  for (const auto& c : cases) check(required_proxy_mode(json::parse(c.args), "start", "mode"), c.want, c.args);
}

TEST(Args, ArgumentValueMustBeAnObject) {
  // null means "no arguments": optional keys are absent, required ones missing.
  EXPECT_EQ(optional_port(json(nullptr), "kill_orphans", "port").value(), std::nullopt);
  EXPECT_EQ(required_text(json(nullptr), "open_browser", "url").error(),
            "invalid args `url` for command `open_browser`: command open_browser missing required key url");

  // The second field is how the message describes the received value: scalars are quoted, while an
  // array is only called a sequence.
  struct Case {
    const char* args;
    const char* shown;
  } cases[] = {{R"([7890])", "sequence"}, {R"("port")", "string \"port\""}, {R"(7)", "integer `7`"}, {R"(true)", "boolean `true`"}};
  for (const auto& c : cases) {
    // For [7890] this gives "invalid type: sequence, expected a map of arguments". The text still
    // names `port`, although the fault lies in the whole value and not in that key.
    const std::string want = std::string("invalid args `port` for command `kill_orphans`: invalid type: ") + c.shown +
                             ", expected a map of arguments";
    const auto got = optional_port(json::parse(c.args), "kill_orphans", "port");
    ASSERT_FALSE(got.has_value()) << c.args;
    EXPECT_EQ(got.error(), want);
  }
}

TEST(Args, StringsInMessagesAreEscaped) {
  const auto got = optional_port(json::parse(R"({"port":"80\"\n\u001b"})"), "prestart_check", "port");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            R"(invalid args `port` for command `prestart_check`: invalid type: string "80\"\n\u{1b}", expected u16)");
}

}  // namespace
}  // namespace varnox::lib
