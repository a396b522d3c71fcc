/*
 * Polls the control port after a start until a TCP connection is accepted, then asks the state
 * machine to mark the engine running, or failed once the deadline has passed. The epoch captured
 * at the start ties the loop to that one start: each round compares it with the current snapshot
 * before probing, so a prober left over from an earlier start ends by itself.
 */
#include "engine/common/readiness.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/common/state_machine.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::engine::readiness {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::common::readiness";
}  // namespace

asio::awaitable<bool> try_connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may still be queued when this coroutine has ended.
  auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
  asio::steady_timer timer(executor, timeout);
  // The timer closes the socket, which aborts a connection still pending.
  timer.async_wait([socket](asio::error_code ec) {
    if (!ec) {
      asio::error_code ignored;
      socket->close(ignored);
    }
  });
  // A refused or aborted connection leaves its reason here instead of throwing.
  asio::error_code ec;
  co_await socket->async_connect({asio::ip::address_v4::loopback(), port},
                                 asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  // The timer can close the socket just after the connection succeeded, so a clear error code
  // alone is not enough.
  const bool connected = !ec && socket->is_open();
  asio::error_code ignored;
  socket->close(ignored);
  co_return connected;
}

asio::awaitable<void> probe_until_ready(platform::AppHandle& app, std::uint64_t epoch,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto state = snapshot(app);
    if (!state.is<Starting>() || state.epoch != epoch) {
      log::debug(kTarget, "[readiness] superseded (kind={}, epoch={}, captured={}), exiting", state.kind(),
                 state.epoch, epoch);
      co_return;
    }
    if (co_await try_connect(kControlPort, kProbeTimeout)) {
      log::info(kTarget, "[readiness] probe succeeded, transitioning to Running");
      (void)transition(app, IntentMarkRunning{});
      co_return;
    }
    // Checked after a failed attempt, so even a zero timeout gets one probe. With the defaults,
    // the failure can come about 350 ms after the 20 s: one more pause and one more probe.
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kTarget, "[readiness] startup timeout after {}s",
                std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
      (void)transition(app, IntentFail{"startup timeout"});
      co_return;
    }
    co_await platform::sleep_for(kProbeInterval);
  }
}

void spawn(platform::AppHandle& app, std::uint64_t epoch) {
  platform::Runtime::get().spawn(probe_until_ready(app, epoch));
}

}  // namespace varnox::engine::readiness
