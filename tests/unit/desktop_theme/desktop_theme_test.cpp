// The settings portal's colour-scheme values as the theme reads them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/gtk/desktop_theme.hpp"

namespace varnox::platform::desktop_theme {
namespace {

TEST(DesktopTheme, ColorSchemeValuesMapToADarkPreference) {
  EXPECT_EQ(dark_from_color_scheme(1), true);
  EXPECT_EQ(dark_from_color_scheme(2), false);
  // No preference, and values a later portal may add: the toolkit's own.
  EXPECT_EQ(dark_from_color_scheme(0), std::nullopt);
  EXPECT_EQ(dark_from_color_scheme(3), std::nullopt);
}

TEST(DesktopTheme, ReadsTheValueOfReadOneAndOfTheOlderRead) {
  struct Case {
    const char* text;  // GVariant text form
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"uint32 1", 1},                // ReadOne and SettingChanged
      {"<uint32 2>", 2},              // Read wraps it once more
      {"<<uint32 1>>", std::nullopt}, // deeper than any portal answers
      {"1", std::nullopt},            // a signed number is not the portal's type
      {"'dark'", std::nullopt},
      {"<'prefer-dark'>", std::nullopt},
  };
  for (const auto& c : cases) {
    GVariant* value = g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(color_scheme_from_variant(value), c.expected) << c.text;
    g_variant_unref(value);
  }
  EXPECT_EQ(color_scheme_from_variant(nullptr), std::nullopt);
}

}  // namespace
}  // namespace varnox::platform::desktop_theme
