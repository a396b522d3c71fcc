/*
 * Sends DNS A queries over UDP, either to look up one host or to race the configured resolvers and
 * keep the quickest. A race starts one detached probe per server. The probes share a one-message
 * channel, and the receiver takes whatever gets there first: a result, or the marker sent when the
 * last sender is destroyed. Lookups and probes both go through exchange, which owns the socket and
 * the time limit. The race's outcome is stored in the app data and reused while the engine runs.
 */
#include "commands/dns.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <fmt/format.h>

#include "core/app_data.hpp"
#include "commands/endpoints_defaults.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/endpoints.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::commands {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::dns";
// Without EDNS, which these queries do not ask for, a UDP reply holds at most 512 bytes, so a
// conforming reply fits.
constexpr std::size_t kReceiveBuffer = 512;
constexpr auto kLookupTimeout = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::milliseconds(500);

using namespace asio::experimental::awaitable_operators;

// A bound, connected UDP socket to `server`, or nothing.
asio::awaitable<std::optional<asio::ip::udp::socket>> open_connected(const asio::ip::udp::endpoint& server) {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  // The wildcard address must be of the server's family or the connect fails; port 0 lets the
  // system choose a free port.
  const auto local = server.address().is_v4() ? asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)
                                              : asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  // Connecting a UDP socket sends nothing; it makes the system deliver only datagrams that come
  // from this server's address and port.
  if (!ec) socket.connect(server, ec);
  if (ec) co_return std::nullopt;
  co_return std::optional<asio::ip::udp::socket>(std::move(socket));
}

// Sends `query` and waits up to `limit` for the datagram (cut to 512 bytes)
// that answers it. Datagrams that do not (another ID, no response bit,
// another question: stray or forged) are dropped and the wait goes on.
// Nothing on any socket error or the time-out.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> exchange(const asio::ip::udp::endpoint& server,
                                                                   const std::vector<std::uint8_t>& query,
                                                                   std::chrono::milliseconds limit,
                                                                   bool* sent = nullptr) {
  auto socket = co_await open_connected(server);
  if (!socket) co_return std::nullopt;
  try {
    co_await socket->async_send(asio::buffer(query), asio::use_awaitable);
    // Set only once the send has completed, so a probe can tell a local failure from a server that
    // stays silent.
    if (sent) *sent = true;
    // One timer serves all rounds of the loop, so dropped datagrams do not extend the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
      // Each round needs the full size again, because the resize below shrinks the buffer to the
      // datagram received.
      std::vector<std::uint8_t> buffer(kReceiveBuffer);
      auto outcome = co_await (socket->async_receive(asio::buffer(buffer), asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
      if (outcome.index() != 0) co_return std::nullopt;
      buffer.resize(std::get<0>(outcome));
      if (reply_answers(query, buffer)) co_return buffer;
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

// Square brackets select IPv6, and without them only IPv4 is tried. The address parsers do no name
// lookup, so a host name ends as nothing.
std::optional<asio::ip::udp::endpoint> dns_server_endpoint(std::string_view server) {
  asio::error_code ec;
  if (server.size() > 2 && server.front() == '[' && server.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(server.substr(1, server.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(v6, 53);
  }
  auto v4 = asio::ip::make_address_v4(std::string(server), ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(v4, 53);
}

// The strings are taken by value since the coroutine is suspended while it waits. A bad server, a
// bad host, silence and a reply without an A record all come back as nothing.
asio::awaitable<std::optional<asio::ip::address_v4>> resolve_a_record(std::string host, std::string server) {
  auto endpoint = dns_server_endpoint(server);
  if (!endpoint) co_return std::nullopt;
  auto query = build_dns_a_query(host);
  if (!query) co_return std::nullopt;
  auto reply = co_await exchange(*endpoint, *query, kLookupTimeout);
  if (!reply) co_return std::nullopt;
  co_return parse_dns_a_record(*reply);
}

// The race's channel: capacity 1, plus a count of live senders so that the
// receiver learns when every probe has ended without a result.
class DnsRaceSender::Channel {
 public:
  using Message = std::optional<ProbeResult>;
  using Inner = asio::experimental::concurrent_channel<void(asio::error_code, Message)>;

  explicit Channel(const asio::any_io_executor& executor) : inner(executor, 1) {}
  Inner inner;
  std::atomic<int> senders{0};
};

DnsRaceSender::DnsRaceSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  channel_->senders.fetch_add(1);
}
// Declaring a copy constructor leaves the class without a move constructor, so std::move on a
// sender copies it too. Each object thus adds one to the count and its destructor takes one off.
DnsRaceSender::DnsRaceSender(const DnsRaceSender& other) : channel_(other.channel_) {
  channel_->senders.fetch_add(1);
}
DnsRaceSender::~DnsRaceSender() {
  // The last sender marks the end of results; if a result already fills the
  // buffer the marker is not needed and is dropped.
  if (channel_->senders.fetch_sub(1) == 1) channel_->inner.try_send(asio::error_code{}, std::nullopt);
}
void DnsRaceSender::try_send(ProbeResult result) {
  channel_->inner.try_send(asio::error_code{}, std::optional<ProbeResult>(std::move(result)));
}

// Picks the largest unit that fits and drops trailing zeros of the fraction. 1,050,000 ns gives 1
// and a fraction of 50,000; padded to six digits that is 050000, which trims to 05 and yields
// "1.05ms". Without the padding it would read 1.5ms. Negative durations count as 0 and give "0ns".
std::string format_latency(std::chrono::nanoseconds duration) {
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  std::uint64_t divisor = 1;
  int digits = 0;
  const char* unit = "ns";
  if (total >= 1'000'000'000) {
    divisor = 1'000'000'000, digits = 9, unit = "s";
  } else if (total >= 1'000'000) {
    divisor = 1'000'000, digits = 6, unit = "ms";
  } else if (total >= 1'000) {
    divisor = 1'000, digits = 3, unit = "µs";
  }
  std::string text = std::to_string(total / divisor);
  if (const std::uint64_t fraction = total % divisor; fraction != 0) {
    std::string decimals = fmt::format("{:0{}}", fraction, digits);
    while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
    text += "." + decimals;
  }
  return text + unit;
}

asio::awaitable<void> probe_dns_server(std::string server, DnsRaceSender sender) {
  const auto mark = std::chrono::steady_clock::now();
  auto endpoint = dns_server_endpoint(server);
  if (!endpoint) co_return;
  register_network_endpoints();
  auto query = build_dns_query(platform::Endpoints::get().endpoint(kDnsProbeNameKey), random_query_id());
  if (!query) co_return;
  bool sent = false;
  auto reply = co_await exchange(*endpoint, *query, kProbeTimeout, &sent);
  if (!sent) co_return;  // setting up or sending failed: silent
  if (reply) {  // it answers our query; whether it holds an address does not matter here
    const auto latency = std::chrono::steady_clock::now() - mark;
    log::info(kTarget, "✓ DNS {:<20} responded successfully, latency: {}", server, format_latency(latency));
    sender.try_send(ProbeResult{server, latency});
  } else {
    log::info(kTarget, "✗ DNS {:<20} failed or timed out", server);
  }
}

std::vector<std::string> dns_server_list() {
  register_network_endpoints();
  return platform::Endpoints::get().endpoint_list(kDnsServersKey);
}

asio::awaitable<std::string> get_best_dns_server() {
  auto channel = std::make_shared<DnsRaceSender::Channel>(co_await asio::this_coro::executor);
  {
    // This sender keeps the count above zero until the loop is over; otherwise probes that end
    // early could send the end marker while others are still to be started. With an empty list its
    // destruction sends the marker, and the fallback is used.
    DnsRaceSender sender(channel);
    auto& runtime = platform::Runtime::get();
    for (const auto& server : dns_server_list()) {
      // Detached: probes still running after the winner finish on their own.
      asio::co_spawn(runtime.io(), probe_dns_server(server, sender), asio::detached);
    }
  }  // the race's own sender is dropped here
  auto message = co_await channel->inner.async_receive(asio::use_awaitable);
  // An empty message is the end marker: every probe finished and none had offered a result.
  if (message) {
    log::info(kTarget, "✓ DNS {:<20} is selected as the optimal server", message->server);
    co_return message->server;
  }
  std::string fallback = DNS_FALLBACK_SERVER();
  log::info(kTarget, "✗ All DNS servers failed, falling back to: {:<20}", fallback);
  co_return fallback;
}

std::optional<std::string> reusable_cached_dns(platform::AppHandle& app) {
  if (!engine::snapshot(app).is<engine::Running>()) return std::nullopt;
  return app.state<core::AppData>().get_cached_dns();
}

// The reference to the app data is used again after the race, so `app` has to outlive the whole
// coroutine.
asio::awaitable<std::string> get_optimal_local_dns_server(platform::AppHandle& app) {
  auto& data = app.state<core::AppData>();
  if (auto cached = reusable_cached_dns(app)) {
    log::info(kTarget, "sing-box is running, using cached DNS: {}", *cached);
    co_return *cached;
  }
  log::info(kTarget, "Fetching best DNS server...");
  std::string best = co_await get_best_dns_server();
  // The fallback is cached like a winner, so it too is reused while the engine runs.
  data.set_cached_dns(best);
  log::info(kTarget, "Updated cached DNS: {}", best);
  co_return best;
}

}  // namespace varnox::commands
