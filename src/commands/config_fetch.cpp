/*
 * Downloads a JSON configuration, first from the given URL with its host pinned to an address
 * looked up through a chosen DNS server, then, if that request times out or cannot connect,
 * through an accelerator URL built from the host's digest. fetch_config_with_optimal_dns runs the
 * steps in order and passes them one Download by reference. Both routes turn their HTTP reply into
 * a FetchConfigResponse through to_response. A primary reply with any HTTP status is final; the
 * fallback runs only for a verified host and after a TCP check of the accelerator.
 */
#include "commands/config_fetch.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "core/app_data.hpp"
#include "commands/config_fetch_json.hpp"
#include "commands/dns.hpp"
#include "commands/endpoints_defaults.hpp"
#include "commands/url.hpp"
#include "commands/whitelist.hpp"
#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/raw_json.hpp"

namespace varnox::commands {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::config_fetch";
// Given to each client separately, so the fallback request does not inherit what the primary one
// has used up.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kAcceleratorCheckTimeout = std::chrono::seconds(5);
// Far beyond any real subscription; a larger body is treated as unreadable
// rather than held in memory.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// The default for now is evaluated at each call, so leaving it out measures up to the present.
// Fractions are cut off: 1.9 ms is reported as 1.
long long ms_since(Clock::time_point mark, Clock::time_point now = Clock::now()) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - mark).count();
}

// Only timeouts and connection errors are worded properly here; fetch_primary returns errors of
// kind Other before asking for a reason.
std::string reason_of(const HttpError& error) {
  return error.kind == HttpError::Kind::Timeout ? std::string("TIMEOUT") : "CONNECT_ERROR(" + error.text + ")";
}

bool is_ip_address(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The reply's headers and, for status 200, its body parsed as JSON.
FetchConfigResponse to_response(const HttpResponse& reply) {
  FetchConfigResponse out;
  out.status = reply.status;
  out.headers = collect_headers(reply.headers);
  if (reply.status == 200 && reply.body_too_large) {
    log::warn(kTarget, "[CONFIG_LOAD] body too large: reading stopped after {} bytes (limit {} bytes), data=null",
              reply.body_bytes, kMaxBody);
  }
  // Body problems are recorded for status 200 only; with another status, data and body_error both
  // stay empty.
  if (reply.status == 200) {
    switch (reply.body_failure) {
      case BodyFailure::TooLarge: out.body_error = "too_large"; break;
      case BodyFailure::Timeout: out.body_error = "timeout"; break;
      case BodyFailure::CutShort: out.body_error = "cut_short"; break;
      case BodyFailure::Other:
      case BodyFailure::None: break;
    }
    // TooLarge is left out because it has its own warning above. Other has no body_error text, so
    // the log falls back to "read_error" while the caller gets none.
    if (reply.body_failure != BodyFailure::None && reply.body_failure != BodyFailure::TooLarge) {
      log::warn(kTarget, "[CONFIG_LOAD] body not read whole: {} after {} bytes ({}), data=null",
                out.body_error.value_or("read_error"), reply.body_bytes, reply.body_error);
    }
  }
  if (reply.status == 200 && reply.body) {
    out.data = sorted_compact_json(*reply.body);
    // Parsing gives the same empty result for bad syntax and for excessive nesting, so the depth
    // is measured again to log only the second case.
    if (!out.data && !platform::json_depth_within(*reply.body)) {
      log::warn(kTarget, "[CONFIG_LOAD] body nested deeper than {} levels: refused as unreadable, data=null",
                platform::kMaxJsonDepth);
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json FetchConfigResponse::to_json() const {
  nlohmann::ordered_json out;
  // A missing body becomes an explicit null, so the "data" key is present in every reply, whereas
  // "bodyError" is left out when there is nothing to tell.
  out["data"] = data ? platform::raw_json(*data) : nlohmann::ordered_json(nullptr);
  out["headers"] = headers;
  out["status"] = status;
  if (body_error) out["bodyError"] = *body_error;
  return out;
}

std::map<std::string, std::string> collect_headers(const std::vector<HttpHeader>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& header : headers) {
    // An empty value passes this test and is kept. The cast matters because bytes above 0x7F are
    // negative where char is signed.
    const bool visible = std::all_of(header.value.begin(), header.value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) continue;
    std::string name = header.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Lower-casing first makes differently spelled repeats share one key. A repeat with
    // unprintable bytes was skipped above, so it does not replace an earlier readable value.
    out[name] = header.value;
  }
  return out;
}

std::optional<std::string> build_accelerated_url(std::string_view url, std::string_view host_digest) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  std::string out = ACCELERATOR_BASE_URL() + "/" + std::string(host_digest) + parsed->path;
  if (parsed->query) out += "?" + *parsed->query;
  return out;
}

asio::awaitable<bool> check_accelerator_tcp() {
  auto base = parse_url(ACCELERATOR_BASE_URL());
  if (!base || base->host.empty()) co_return false;
  std::string host = base->host;
  // The resolver takes a bare IPv6 address, without the brackets it has in a URL.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto executor = co_await asio::this_coro::executor;
  // The parameters are taken by value so that they live in the coroutine's own frame across its
  // suspensions.
  auto attempt = [](asio::any_io_executor ex, std::string name) -> asio::awaitable<bool> {
    asio::ip::tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(name, "443", asio::use_awaitable);
    asio::ip::tcp::socket socket(ex);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.close();  // only reachability matters
    co_return true;
  };
  asio::steady_timer timer(executor, kAcceleratorCheckTimeout);
  try {
    // The || operator waits for the first success and cancels the other side; index 0 means the
    // connection won. A failed attempt does not end the wait by itself: the timer then completes
    // and gives index 1, hence false.
    auto outcome = co_await (attempt(executor, host) || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
  } catch (const std::exception&) {
    co_return false;
  }
}

namespace {

// What every step of one download shares.
struct Download {
  // Kept as received because the accelerated URL is built from it, while the primary request uses
  // the href of the parsed form.
  std::string url;
  std::string logged_url;  // masked: subscription addresses carry the subscriber's token
  ParsedUrl parsed;
  // The port actually connected to, explicit or implied by the scheme; the address pin needs it as
  // a number.
  std::uint16_t port = 0;
  // Sent unchanged on both routes.
  std::vector<std::pair<std::string, std::string>> headers;
  // Taken at the start of the command, so the total times in the log include the DNS work.
  Clock::time_point started;
};

// Reuses the cached resolver while the engine runs; otherwise probes for the
// fastest public one and caches it.
asio::awaitable<std::string> choose_dns_server(platform::AppHandle& app) {
  const auto dns_mark = Clock::now();
  std::string source = "cached";
  auto server = reusable_cached_dns(app);
  if (!server) {
    source = "probed";
    server = co_await get_best_dns_server();
    // Only a probed server is written back; a cached one is left as it is.
    app.state<core::AppData>().set_cached_dns(*server);
  }
  log::info(kTarget, "[CONFIG_LOAD] DNS服务器选择 source={} server={} elapsed={}ms", source, *server, ms_since(dns_mark));
  co_return *server;
}

// Pins the host to the address our resolver gives, so the system resolver
// (which may be poisoned or slow) is bypassed; when the lookup fails the
// system resolver is used after all.
asio::awaitable<std::optional<HttpOptions::Pin>> pin_host_address(const Download& download,
                                                                  const std::string& server) {
  const std::string& host = download.parsed.host;
  // A literal address needs no lookup and therefore no pin.
  if (is_ip_address(host)) co_return std::nullopt;
  const auto lookup_mark = Clock::now();
  auto address = co_await resolve_a_record(host, server);
  if (!address) {
    log::warn(kTarget, "[CONFIG_LOAD] A记录解析失败 {} via {} elapsed={}ms, 回退系统DNS", host, server,
              ms_since(lookup_mark));
    // A failed lookup is not an error for the download: without a pin the request goes on with
    // normal name resolution.
    co_return std::nullopt;
  }
  log::info(kTarget, "[CONFIG_LOAD] A记录解析成功 {} -> {} via DNS {} elapsed={}ms", host, address->to_string(), server,
            ms_since(lookup_mark));
  co_return HttpOptions::Pin{host, download.port, address->to_string()};
}

// The primary fetch gives a response, a final error, or the reason (timeout
// or connection failure) that lets the accelerator try.
struct PrimaryOutcome {
  // Empty means the accelerator may be tried, and only then does reason hold text. When set, it
  // holds either a response or an error, and both end the download.
  std::optional<Result<FetchConfigResponse>> done;
  std::string reason;
};

asio::awaitable<PrimaryOutcome> fetch_primary(const Download& download, std::optional<HttpOptions::Pin> pin) {
  HttpOptions options{.timeout = kRequestTimeout, .max_body = kMaxBody};
  options.pin = std::move(pin);
  auto client = HttpClient::build(options);
  // A client that cannot be built is a final error; the accelerator is not tried for it.
  if (!client) co_return PrimaryOutcome{Err(client.error()), {}};
  const auto primary_mark = Clock::now();
  // The body is wanted only for status 200, the one case in which to_response looks at it.
  auto reply = co_await client->get(download.parsed.href, download.headers, BodyPolicy::WhenStatus200);
  if (reply) {
    const long long headers_ms = ms_since(primary_mark, reply->headers_at);
    // Body time runs from the arrival of the headers until after to_response, so it includes
    // checking and rewriting the JSON.
    const auto body_mark = reply->headers_at;
    FetchConfigResponse response = to_response(*reply);
    log::info(kTarget, "[CONFIG_LOAD] 方式=PRIMARY status={} headers_elapsed={}ms body_elapsed={}ms total_elapsed={}ms URL={}",
              response.status, headers_ms, ms_since(body_mark), ms_since(download.started), download.logged_url);
    // A 404 or 500 also ends here as a response, since the server was reached; the accelerator
    // covers only a server that was not.
    co_return PrimaryOutcome{std::move(response), {}};
  }
  // Other failures are returned at once, because only a timeout or a connection error allows the
  // fallback.
  if (reply.error().kind == HttpError::Kind::Other) co_return PrimaryOutcome{Err(reply.error().text), {}};
  PrimaryOutcome failed{std::nullopt, reason_of(reply.error())};
  log::warn(kTarget, "[CONFIG_LOAD] 主地址失败 reason={} primary_elapsed={}ms URL={}", failed.reason,
            ms_since(primary_mark), download.logged_url);
  co_return failed;
}

// The fallback through the maker's accelerator, only for an allowlisted host
// whose accelerator answers on 443.
asio::awaitable<Result<FetchConfigResponse>> fetch_via_accelerator(const Download& download, bool verified,
                                                                  const std::string& digest,
                                                                  const std::string& reason) {
  // The allowlist is checked first, so an unverified host causes no traffic to the accelerator.
  // Each early error repeats the primary reason, which would otherwise be lost to the caller.
  if (!verified) {
    log::warn(kTarget, "[CONFIG_LOAD] 方式=ACCELERATOR_UNAVAILABLE, 原因=域名未通过验证, 回退中止");
    co_return Errf("[CONFIG_LOAD] PRIMARY_FAILED: {}, domain not verified, accelerator disabled", reason);
  }
  if (!co_await check_accelerator_tcp()) {
    log::warn(kTarget, "[CONFIG_LOAD] 方式=ACCELERATOR_UNAVAILABLE, 原因=不可达:443, 回退中止");
    co_return Errf("[CONFIG_LOAD] PRIMARY_FAILED: {}, accelerator unreachable", reason);
  }
  auto accelerated = build_accelerated_url(download.url, digest);
  if (!accelerated) co_return Errf("[CONFIG_LOAD] PRIMARY_FAILED: {}, cannot build accelerated URL", reason);

  // No pin is set here: the one made earlier belongs to the original host, not to the
  // accelerator's.
  auto client = HttpClient::build(HttpOptions{.timeout = kRequestTimeout, .max_body = kMaxBody});
  if (!client) co_return Err(client.error());
  const auto accel_mark = Clock::now();
  auto reply = co_await client->get(*accelerated, download.headers, BodyPolicy::WhenStatus200);
  if (!reply) {
    // Kept apart from the primary reason so that the error can name both causes.
    const std::string second = reason_of(reply.error());
    log::error(kTarget, "[CONFIG_LOAD] 方式=BOTH_FAILED 主地址原因={} 加速地址原因={} fallback_elapsed={}ms total_elapsed={}ms",
               reason, second, ms_since(accel_mark), ms_since(download.started));
    co_return Errf("[CONFIG_LOAD] BOTH_FAILED: primary={}, accelerator={}", reason, second);
  }
  const long long headers_ms = ms_since(accel_mark, reply->headers_at);
  const auto body_mark = reply->headers_at;
  FetchConfigResponse response = to_response(*reply);
  // The status affects only the log. A non-200 reply is logged as a failure of both routes but
  // still returned as a response, so the caller sees its status and headers.
  if (response.status == 200) {
    log::info(kTarget,
              "[CONFIG_LOAD] 方式=FALLBACK_ACCELERATOR status={} primary_reason={} headers_elapsed={}ms "
              "body_elapsed={}ms total_elapsed={}ms 加速URL={}",
              response.status, reason, headers_ms, ms_since(body_mark), ms_since(download.started),
              mask_url(*accelerated));
  } else {
    log::warn(kTarget, "[CONFIG_LOAD] 方式=BOTH_FAILED 主地址原因={} 加速地址原因=HTTP_{} fallback_elapsed={}ms total_elapsed={}ms",
              reason, response.status, headers_ms, ms_since(download.started));
  }
  co_return response;
}

}  // namespace

// Runs the whole download. The steps it awaits hold references into this coroutine's frame, which
// works because each is awaited to its end before the next; starting one detached would let it
// outlive them.
asio::awaitable<Result<FetchConfigResponse>> fetch_config_with_optimal_dns(platform::AppHandle& app, std::string url,
                                                                          std::string user_agent) {
  const auto started = Clock::now();
  auto parsed = parse_url(url);
  if (!parsed) co_return Err(parsed.error());
  // Needed before the digest, the allowlist check and the DNS lookup, all of which work on the
  // host name.
  if (parsed->host.empty()) co_return Err("missing host in URL");
  Download download{.url = url, .logged_url = mask_url(url), .parsed = *parsed, .port = effective_port(*parsed),
                    .headers = {}, .started = started};
  // The User-Agent is the only header we set; an empty one is still sent.
  download.headers.emplace_back(std::string("User-Agent"), std::move(user_agent));
  const std::string& host = download.parsed.host;
  log::info(kTarget, "[CONFIG_LOAD] 开始请求 URL={} host={} port={}", download.logged_url, host, download.port);

  // Computed even for a host that fails verification, because the warning below prints it.
  const std::string digest = compute_sha256_hex(host);
  // A failed check only rules out the accelerator; the primary request still goes ahead.
  const bool verified = verify_hostname(host, app);
  if (!verified)
    log::warn(kTarget, "[CONFIG_LOAD] 方式=VERIFICATION_FAILED, 域名={}, 域名SHA256={}, 加速地址已禁用", host, digest);

  // The order is fixed by the data: the server is needed for the lookup, and the lookup gives the
  // pin that the primary request consumes.
  const std::string server = co_await choose_dns_server(app);
  auto pin = co_await pin_host_address(download, server);
  auto primary = co_await fetch_primary(download, std::move(pin));
  // A final outcome, whether response or error, leaves here; past this line primary.reason is set
  // and is passed on to the fallback.
  if (primary.done) co_return std::move(*primary.done);
  co_return co_await fetch_via_accelerator(download, verified, digest, primary.reason);
}

}  // namespace varnox::commands
