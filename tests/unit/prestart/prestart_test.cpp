#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/linux/port_cleanup.hpp"
#include "commands/prestart.hpp"

namespace varnox::commands {
namespace {

struct FuserCase {
  std::string out;
  std::string err;
  std::vector<std::uint32_t> pids;
};

TEST(ParseFuserOutput, TakesStandaloneDecimalPiecesInOrder) {
  const std::vector<FuserCase> cases = {
      {"", "8080/tcp:     812   913\n", {812, 913}},       // everything on stderr
      {"8080/tcp 1/tcp 22", "", {22}},                     // numbers glued to "/tcp" are no pids
      {"+12 ++13 + -14 15a a16 0x17", "", {12}},           // one leading "+" only; digits only
      {"00018", "", {18}},
      {"7 7", "", {7, 7}},                                 // duplicates stay
      {"4294967295 4294967296 99999999999999999999", "", {4294967295u}},
      {"1\t2\n3\r\n4\v5\f", "", {1, 2, 3, 4, 5}},
      {"6\xC2\xA0" "7\xE2\x80\x83" "8\xE3\x80\x80" "9", "", {6, 7, 8, 9}},  // Unicode spaces separate too
      {"5\xFF 6", "", {6}},                                 // a replaced byte spoils its piece only
      // fuser's stdout has no final line feed: its last pid must not run into stderr's text.
      {" 812 913", "8080/tcp:\n", {812, 913}},
      {" 812", "Cannot stat file /proc/1/fd/0: Permission denied\n8080/tcp:   \n", {812}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.out + "|" + c.err));
    EXPECT_EQ(engine::parse_fuser_output(c.out, c.err), c.pids);
  }
}

TEST(PortCleanupError, DisplayTexts) {
  EXPECT_EQ(to_string(engine::PortCleanupError{engine::NoListener{6789}}),
            "port 6789 is occupied but no killable listener PID was found");
  EXPECT_EQ(to_string(engine::PortCleanupError{engine::StillOccupied{{812, 913}, {812}, {"pid 913: Operation not permitted"}, 7890}}),
            "port 7890 is still occupied after cleanup; pids=[812, 913], killed=[812], "
            "errors=[\"pid 913: Operation not permitted\"]");
  EXPECT_EQ(to_string(engine::PortCleanupError{engine::StillOccupied{{}, {}, {}, 1}}),
            "port 1 is still occupied after cleanup; pids=[], killed=[], errors=[]");
  EXPECT_EQ(engine::error_port(engine::PortCleanupError{engine::NoListener{42}}), 42);
}

TEST(SendSigkill, RefusesIdsThatNameAGroupOrEveryProcess) {
  // kill() would read 0 as our own process group and 2^32-1 as -1, "every
  // process we may signal"; neither may ever be sent.
  for (const std::uint32_t pid : {0u, 2147483648u, 4294967295u}) {
    SCOPED_TRACE(pid);
    const auto sent = engine::send_sigkill(pid);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Invalid argument (os error 22)");
  }
}

TEST(PrestartReplies, SerialiseWithTheirKeysInOrder) {
  EXPECT_EQ((PrestartCheckResult{false, {}}).to_json().dump(), R"({"port_occupied":false,"orphan_pids":[]})");
  EXPECT_EQ((PrestartCheckResult{true, {812, 913}}).to_json().dump(), R"({"port_occupied":true,"orphan_pids":[812,913]})");
  EXPECT_EQ((KillOrphansResult{true, {812}, true, "killed [812], port released"}).to_json().dump(),
            R"({"success":true,"killed_pids":[812],"port_released":true,"message":"killed [812], port released"})");
  EXPECT_EQ(port_occupied_message(6789),
            "PORT_OCCUPIED_CANNOT_START:6789: port is occupied and Varnox could not stop the process");
}

}  // namespace
}  // namespace varnox::commands
