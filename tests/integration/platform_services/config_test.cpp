// The built-in configuration: the grant and its refusals, identity, the main
// window, the icon and the updater key.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/app_config.hpp"
#include "platform/plugins/base64.hpp"

namespace varnox {
namespace {

// Pins the grant from two sides, the total and the count per service, so that swapping a command
// of one service for one of another is noticed although the total stays 172.
TEST(Permissions, TheGrantListsExactlyTheServicesCommands) {
  const auto commands = config::permitted_commands();
  EXPECT_EQ(commands.size(), 172u);
  EXPECT_EQ(std::set<std::string_view>(commands.begin(), commands.end()).size(), 172u) << "no duplicates";
  std::map<std::string, int> per_service;
  for (std::string_view c : commands) {
    ASSERT_TRUE(c.starts_with("plugin:")) << c;
    // Takes the service name between the 7 characters of "plugin:" and the bar. In
    // "plugin:store|get" the bar is at 12, so 12 - 7 = 5 characters from position 7 give "store".
    per_service[std::string(c.substr(7, c.find('|') - 7))]++;
  }
  // These counts add up to the 172 above; a change to the grant has to change both.
  const std::map<std::string, int> expected = {
      {"app", 9},     {"autostart", 3}, {"clipboard-manager", 1}, {"deep-link", 1}, {"dialog", 3},   {"event", 4},
      {"fs", 16},     {"http", 5},      {"image", 5},             {"menu", 22},      {"opener", 3},   {"os", 7},
      {"path", 8},    {"process", 2},   {"resources", 1},         {"shell", 5},      {"sql", 4},      {"store", 14},
      {"tray", 12},   {"updater", 4},   {"webview", 4},           {"window-state", 3}, {"window", 36},
  };
  EXPECT_EQ(per_service, expected);
}

TEST(Permissions, BothWindowsMayCallGrantedCommandsAndNothingElse) {
  struct Case {
    const char* label;
    const char* command;
    bool permitted;
  } cases[] = {
      {"main", "plugin:store|get", true},
      {"sing-box-log", "plugin:store|get", true},
      {"main", "plugin:http|fetch_read_body", true},
      {"sing-box-log", "plugin:window|hide", true},
      {"main", "plugin:fs|read_text_file", true},
      // Reading through an open file handle is not granted.
      {"main", "plugin:fs|open", false},
      {"main", "plugin:fs|read", false},
      {"sing-box-log", "plugin:fs|read", false},
      {"main", "plugin:fs|write_text_file ", false},
      {"main", "plugin:shell|spawn_sidecar", false},
      {"main", "plugin:store", false},
      {"main", "store|get", false},
      // Windows the grant does not name get nothing.
      {"settings", "plugin:store|get", false},
      {"", "plugin:os|locale", false},
  };
  // Label and command must both match exactly. A trailing space, a missing bar or a missing
  // "plugin:" prefix is enough for a refusal, and so is an empty label.
  for (const auto& c : cases) EXPECT_EQ(config::command_permitted(c.label, c.command), c.permitted) << c.label << " " << c.command;

  EXPECT_TRUE(config::check_command("sing-box-log", "plugin:sql|select"));
  // check_command takes the same decision but explains it: the error names the command and the
  // window, and the text is fixed word for word.
  const auto refused = config::check_command("main", "plugin:fs|read");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plugin:fs|read not allowed: the window `main` has no permission for it");
}

TEST(Icon, DefaultWindowIconIs32By32Rgba) {
  const auto png = config::default_window_icon_png();
  // An ASSERT, because the next check reads the first 8 bytes, the PNG signature.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8), "\x89PNG\r\n\x1a\n");
  const auto& icon = config::default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // Four bytes a pixel, 32 * 32 * 4 = 4096 in all. It must hold before the alpha bytes below are
  // read, the furthest at index (16 * 32 + 16) * 4 + 3 = 2115.
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // Opaque in the middle, transparent in the rounded corner.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  // Index 3 is the alpha byte of the top left pixel.
  EXPECT_EQ(icon.rgba[3], 0);
}

TEST(Updater, PublicKeyIsTheTwoLineTextInBase64AndEndpointsAreHttps) {
  // Base64 is applied twice: the constant decodes to two lines of text, and the second line is
  // itself base64 of the key bytes.
  auto text = platform::base64_decode(config::kUpdaterPublicKey);
  ASSERT_TRUE(text);
  const auto newline = text->find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text->starts_with("untrusted comment: "));
  EXPECT_TRUE(text->ends_with("\n"));
  // Drops the first line with its newline and the newline at the end, hence the 2. With the first
  // newline at 10 and 20 characters in all, 8 are taken, positions 11 to 18.
  const std::string key_line = text->substr(newline + 1, text->size() - newline - 2);
  auto key = platform::base64_decode(key_line);
  ASSERT_TRUE(key);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  EXPECT_EQ(key->size(), 42u) << "algorithm, key id and a 32-byte Ed25519 key";
  EXPECT_TRUE(key->starts_with("Ed"));

  EXPECT_TRUE(config::kUpdaterEndpoints[0].starts_with("https://"));
  EXPECT_TRUE(config::kUpdaterEndpoints[0].ends_with("/latest"));
  EXPECT_TRUE(config::kUpdaterEndpoints[1].ends_with("/releases/latest/download/latest.json"));
}

}  // namespace
}  // namespace varnox
