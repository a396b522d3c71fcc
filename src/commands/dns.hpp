#pragma once
// A minimal DNS A-record client over UDP and the resolver race that picks
// the public resolver used for subscription downloads.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "commands/dns_wire.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::commands {

// The built-in public resolvers raced to choose the resolver.
inline constexpr std::array<std::string_view, 29> DNSSERVERDICT = {
    "1.1.1.1",         "1.2.4.8",         "101.101.101.101", "101.102.103.104", "114.114.114.114",
    "114.114.115.115", "119.29.29.29",    "149.112.112.112", "149.112.112.9",   "180.184.1.1",
    "180.184.2.2",     "180.76.76.76",    "2.188.21.131",    "2.188.21.132",    "2.189.44.44",
    "202.175.3.3",     "202.175.3.8",     "208.67.220.220",  "208.67.220.222",  "208.67.222.220",
    "208.67.222.222",  "210.2.4.8",       "223.5.5.5",       "223.6.6.6",       "77.88.8.1",
    "77.88.8.8",       "8.8.4.4",         "8.8.8.8",         "9.9.9.9"};

// The built-in default of the resolver used when none of the race answers
// (endpoint key "dns_fallback_server").
inline constexpr std::string_view kFallbackDnsServer = "223.5.5.5";

// Asked for in every probe; three labels, 15 bytes on the wire.
inline constexpr std::string_view DNS_PROBE_NAME = "www.apple.com";

// "<resolver>:53" as a socket address; nothing for host names and unbracketed
// IPv6 addresses.
std::optional<asio::ip::udp::endpoint> dns_server_endpoint(std::string_view server);

// One A lookup at `server` (UDP port 53, 5 s receive limit, no retry).
asio::awaitable<std::optional<asio::ip::address_v4>> resolve_a_record(std::string host, std::string server);

// A resolver that answered a probe, and how long it took.
struct ProbeResult {
  std::string server;
  std::chrono::nanoseconds latency{0};
};

// The sending side of one race's channel (capacity 1). Offers never wait;
// when the last sender is gone the race learns that no more results come.
class DnsRaceSender {
 public:
  class Channel;
  explicit DnsRaceSender(std::shared_ptr<Channel> channel);
  DnsRaceSender(const DnsRaceSender& other);
  DnsRaceSender& operator=(const DnsRaceSender&) = delete;
  ~DnsRaceSender();
  // Offers a result without waiting; dropped silently when the channel is full.
  void try_send(ProbeResult result);

 private:
  std::shared_ptr<Channel> channel_;
};

// Probes one resolver (500 ms) and offers its result on success.
asio::awaitable<void> probe_dns_server(std::string server, DnsRaceSender sender);

// Races every resolver; the first to answer wins, the fallback resolver
// ("223.5.5.5" unless overridden) when none does.
asio::awaitable<std::string> get_best_dns_server();

// The resolvers raced: DNSSERVERDICT unless overridden.
std::vector<std::string> dns_server_list();

// Rust-style duration text: "1.5ms", "820µs", "2s".
std::string format_latency(std::chrono::nanoseconds duration);

// The one rule for reusing the cached resolver: it is used while the engine
// runs; otherwise (or with nothing cached) the caller races afresh.
std::optional<std::string> reusable_cached_dns(platform::AppHandle& app);

// Command `get_optimal_local_dns_server`: the cached resolver while the
// engine runs, otherwise a new race (cached for later).
asio::awaitable<std::string> get_optimal_local_dns_server(platform::AppHandle& app);

}  // namespace varnox::commands
