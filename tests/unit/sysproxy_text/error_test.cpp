// Display texts and causes of the desktop-proxy library's errors.
#include <gtest/gtest.h>

#include <cerrno>

#include "sysproxy/error.hpp"

namespace varnox::sysproxy {
namespace {

// The rows pair an error made by a factory with its kind and display text. A parse error puts its
// detail between backquotes, while command and xdg errors show theirs bare. An io error shows the
// system's wording for the errno followed by the number, so EACCES gives "Permission denied (os
// error 13)".
TEST(SysproxyError, DisplayTexts) {
  struct Case {
    Error error;
    Error::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Error::parse_str("schema"), Error::Kind::ParseStr, "failed to parse string `schema`"},
      {Error::parse_str("config"), Error::Kind::ParseStr, "failed to parse string `config`"},
      {Error::io(std::error_code(ENOENT, std::generic_category())), Error::Kind::Io,
       "No such file or directory (os error 2)"},
      {Error::io(std::error_code(EACCES, std::generic_category())), Error::Kind::Io,
       "Permission denied (os error 13)"},
      {Error::network_interface(), Error::Kind::NetworkInterface, "failed to get default network interface"},
      {Error::not_support(), Error::Kind::NotSupport, "failed to set proxy for this environment"},
      {Error::command("gsettings went away"), Error::Kind::Command, "gsettings went away"},
      {Error::xdg("no home"), Error::Kind::Xdg, "no home"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(SysproxyError, OnlyIoExposesItsCause) {
  const auto io = Error::io(std::error_code(ENOENT, std::generic_category()));
  // A failed ASSERT leaves the test here, because the next line dereferences the optional and must
  // not do so when it is empty.
  ASSERT_TRUE(io.cause().has_value());
  EXPECT_EQ(io.cause()->value(), ENOENT);
  EXPECT_FALSE(Error::parse_str("mode").cause().has_value());
  EXPECT_FALSE(Error::xdg("x").cause().has_value());
}

}  // namespace
}  // namespace varnox::sysproxy
