#include <gtest/gtest.h>

#include "app/app_context.hpp"

namespace varnox::app {
namespace {

// The one window the framework creates at start is the main window as the
// built-in configuration gives it: the system places it (no centring), at a
// fixed 320 x 600, hidden until the setup shows it.
TEST(AppContext, TheMainWindowIsCreatedAsConfigured) {
  auto context = build_app_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& main = context->windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Varnox");
  EXPECT_EQ(main.width, 320);
  EXPECT_EQ(main.height, 600);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.center);
}

}  // namespace
}  // namespace varnox::app
