// Objects that runtime workers reach must still work while std::exit runs:
// the workers are never joined, so a core that ends late during the quit, or
// a page request that finishes then, reaches them after main has returned.
// Each case registers its late user with atexit before the object is first
// used; atexit handlers run in reverse order, so the late user runs after the
// object would have been destroyed had it been a plain function-local static.
#include <gtest/gtest.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "core/start_ticket.hpp"
#include "platform/endpoints.hpp"
#include "platform/log.hpp"
#include "platform/log_outputs.hpp"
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

// The overrides a start read are still there when a runtime worker asks for
// an address during the exit.
void late_endpoints_user() {
  auto& endpoints = platform::Endpoints::get();
  const bool ok = endpoints.endpoint("late") == "http://127.0.0.1:1/" && endpoints.overridden("late") &&
                  endpoints.endpoint_list("resolvers") == std::vector<std::string>{"127.0.0.1:53"};
  ::_exit(ok ? 0 : 5);
}

TEST(ExitStatics, EndpointsOutliveExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(late_endpoints_user);
        auto& endpoints = platform::Endpoints::get();
        endpoints.register_default_list("resolvers", {"127.0.0.1:53"});
        endpoints.load_overrides_from({{"late", "http://127.0.0.1:1/"}});
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Counts the records that reach it; kept alive by the test as well, so that
// it can be asked after the log dropped its own reference.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> records{0};

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { ++records; }
  void flush_() override {}
};

// Plain pointers: the late user below runs after every ordinary global of
// this file is gone.
CountingSink* g_log_sink = nullptr;
bool g_check_late_log = false;

// A worker that logs while std::exit runs may do so after the log's own
// namespace-scope objects were destroyed. Constructed before every object of
// default priority, this one is destroyed after them all, as late as such a
// worker can come.
struct LateLogUser {
  ~LateLogUser() {
    if (!g_check_late_log) return;
    const int before = g_log_sink->records.load();
    log::write(log::Level::Info, "varnox::exit_statics", "a core ended late in the quit");
    ::_exit(g_log_sink->records.load() == before + 1 ? 0 : 6);
  }
};
__attribute__((init_priority(101))) LateLogUser late_log_user;

TEST(ExitStatics, LogOutputsOutliveExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Held here too (and never released), so the count can be read after
        // the log let go of it.
        const auto* sink = new std::shared_ptr<CountingSink>(std::make_shared<CountingSink>());
        g_log_sink = sink->get();
        auto outputs = std::make_shared<log::Outputs>();
        outputs->sinks.push_back(*sink);
        log::install_outputs(std::move(outputs));
        log::write(log::Level::Info, "varnox::exit_statics", "configured");
        g_check_late_log = g_log_sink->records.load() == 1;
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnox
