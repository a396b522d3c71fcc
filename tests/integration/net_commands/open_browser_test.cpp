// open_browser: only web addresses reach the desktop opener (a recording stub).
#include <fstream>
#include <thread>

#include "commands/network.hpp"
#include "net_fixture.hpp"
#include "testlib/eventually.hpp"

namespace nettest {
namespace {

using namespace varnox::commands;

TEST_F(NetTest, OpenBrowserOnlyOpensWebAddresses) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto record = dir_ / "opened.txt";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "--help", "smb://host/share"}) {
    auto got = run(open_browser(app_, refused));
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().rfind("Failed to open browser: ", 0), 0u);
  }
  auto opened = run(open_browser(app_, "https://portal.test/login?x=1"));
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  // The stub's shell creates the record before printf writes the line, so
  // wait for the line itself rather than for the file.
  const auto recorded = [&] {
    std::ifstream in(record);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(varnox::testlib::eventually([&] { return !recorded().empty(); }));
  EXPECT_EQ(recorded(), "https://portal.test/login?x=1\n");
}

}  // namespace
}  // namespace nettest
