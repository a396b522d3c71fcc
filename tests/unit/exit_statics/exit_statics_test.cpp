// Objects that runtime workers reach must still work while std::exit runs:
// the workers are never joined, so a core that ends late during the quit, or
// a page request that finishes then, reaches them after main has returned.
// Each case registers its late user with atexit before the object is first
// used; atexit handlers run in reverse order, so the late user runs after the
// object would have been destroyed had it been a plain function-local static.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "core/start_ticket.hpp"
#include "platform/plugins/http_loop.hpp"
#include "platform/plugins/http_transfer.hpp"

namespace varnox {
namespace {

// Freed memory is filled, so a use after destruction does not read back the
// old contents by luck (re-read by the re-executed child at its start).
const bool kPerturbed = [] { return ::setenv("MALLOC_PERTURB_", "165", 1) == 0; }();

std::uint64_t g_pending_ticket = 0;

// A start that claimed before the exit gives up during it, and another start
// launches: the tickets must still be there and count on.
void late_start_user() {
  const auto handed_back = core::abandon_start(g_pending_ticket);
  const std::uint64_t ticket = core::claim_start();
  const std::uint64_t launch = core::confirm_start(ticket);
  (void)core::settle_launch(launch);
  const bool ok = handed_back.empty() && ticket == g_pending_ticket + 1 && launch == 2 && core::newest_launch() == 2 &&
                  !core::exit_handling_running();
  ::_exit(ok ? 0 : 3);
}

TEST(ExitStatics, StartTicketsOutliveExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(kPerturbed);
  EXPECT_EXIT(
      {
        std::atexit(late_start_user);
        (void)core::settle_launch(core::confirm_start(core::claim_start()));
        g_pending_ticket = core::claim_start();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A page request started during the exit is still performed and answered by
// the request loop: nothing listens on the port, so the answer is an error.
void late_request_user() {
  std::promise<bool> answered;
  auto answer = answered.get_future();
  platform::HttpRequest request;
  request.url = "http://127.0.0.1:1/late";
  request.connect_timeout = std::chrono::milliseconds(1000);
  auto transfer = platform::HttpTransfer::start(
      request, [&](Result<platform::HttpResponseHead> head) { answered.set_value(!head.has_value()); });
  const bool ok = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready && answer.get();
  ::_exit(ok ? 0 : 4);
}

TEST(ExitStatics, RequestLoopOutlivesExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(late_request_user);
        (void)platform::HttpLoop::get().running();
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnox
