// The control API: proxies, selection, delay tests and the /logs and
// /traffic streams, behind the bearer secret.
#include <asio/co_spawn.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "core.hpp"
#include "http.hpp"
#include "serve.hpp"

namespace fake_core {

using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Each header carries its own line ending, so the block can be spliced in front of the blank line
// that closes a response head.
constexpr std::string_view kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE\r\n"
    "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";

// A 204 answer may not carry a body, so `body` is dropped for it; callers pass nullptr, which
// would otherwise be sent as the text "null".
std::string json_response(int status, const json& body) {
  return make_response(status, status == 204 ? std::string{} : body.dump(), "application/json", kCors);
}

std::string message(int status, const std::string& text) { return json_response(status, json{{"message", text}}); }

// The real core writes a proxy's description without a content type, which
// its HTTP server then sniffs as plain text.
std::string proxy_response(const json& body) { return make_response(200, body.dump(), "text/plain; charset=utf-8", kCors); }

// What the real core measures a delay against: a plain-HTTP address is not
// taken (its default page is used instead), nor is none.
constexpr std::string_view kDefaultDelayUrl = "https://www.gstatic.com/generate_204";

std::string delay_url(const std::string& asked) {
  if (asked.empty() || asked.rfind("http://", 0) == 0) return std::string(kDefaultDelayUrl);
  return asked;
}

// The real core's timeout: a decimal 16-bit signed integer, else the request is refused.
std::optional<int> delay_timeout(const std::map<std::string, std::string>& query) {
  auto it = query.find("timeout");
  if (it == query.end()) return std::nullopt;
  const std::string& text = it->second;
  // A leading sign is skipped for the digit checks but still read by stol: "+5000" gives 5000 and
  // "-5" gives -5, which the caller answers as an immediate time-out.
  std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Capping the digits at six keeps stol from overflowing, so the range check below sees the true
  // value: "40000" is read and then refused.
  if (text.size() == digits || text.size() - digits > 6) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  long value = std::stol(text);
  if (value < -32768 || value > 32767) return std::nullopt;
  return static_cast<int>(value);
}

// `status` is the HTTP status to answer with; `delay_ms` counts only when it is 200, and `error`
// only when it is not.
struct DelayResult {
  int status = 200;
  int delay_ms = 0;
  std::string error;
};

// One GET through a direct connection; the delay runs until the status
// line of the answer has arrived. An https URL is measured up to the TCP
// connection, as the stand-in speaks no TLS.
asio::awaitable<DelayResult> measure(std::string url) {
  bool https = url.rfind("https://", 0) == 0;
  if (!https && url.rfind("http://", 0) != 0) co_return DelayResult{400, 0, "Body invalid"};
  std::string rest = url.substr(https ? 8 : 7);
  auto slash = rest.find('/');
  // Without a slash this takes the whole rest, as substr accepts npos as a length.
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority;
  std::uint16_t port = https ? 443 : 80;
  auto bracket = authority.find(']');
  auto colon = authority.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address. In "[::1]" the last colon comes
  // before the bracket, so the default port stays; in "[::1]:8443" it comes after, giving port
  // 8443.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    try {
      port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
    } catch (...) {
      co_return DelayResult{400, 0, "Body invalid"};
    }
  }
  // Started before connecting, so the time to set up the connection is part of the delay.
  auto started = std::chrono::steady_clock::now();
  asio::error_code ec;
  tcp::socket socket = co_await connect_loopback(host, port, ec);
  if (!ec && !https) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    asio::streambuf answer;
    if (!ec) co_await asio::async_read_until(socket, answer, "\r\n", asio::redirect_error(asio::use_awaitable, ec));
  }
  // Failures to connect, send or receive all arrive in `ec` and share this answer.
  if (ec) co_return DelayResult{503, 0, "An error occurred in the delay test"};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // A loopback answer often takes less than a millisecond; 0.4 ms is truncated to 0 and then
  // reported as 1.
  co_return DelayResult{200, std::max<int>(1, static_cast<int>(ms)), {}};
}

// Errors land in `ec` rather than being thrown, which lets the stream loops end in an orderly way.
// `data` is held by reference and must last until the write completes; a temporary inside the
// caller's co_await expression does.
asio::awaitable<void> write_all(tcp::socket& socket, const std::string& data, asio::error_code& ec) {
  co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
}

// The length goes out in hexadecimal, so 26 bytes are announced as "1a". An empty line must not be
// passed, as a zero length marks the end of the body.
std::string chunk(const std::string& line) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", line.size());
  return size + line + "\r\n";
}

const std::string kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n" + std::string(kCors) + "\r\n";

// Sends the bytes moved since the previous sample about once a second. The counters are running
// totals, hence the subtraction: 1000 followed by 1500 is sent as 500. A client that has gone is
// noticed when a write fails, which ends the loop.
asio::awaitable<void> stream_traffic(Core& core, tcp::socket& socket) {
  asio::error_code ec;
  co_await write_all(socket, kStreamHead, ec);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Traffic last = core.traffic();
  bool first = true;
  while (!ec) {
    Traffic now = core.traffic();
    json sample = first ? json{{"up", 0}, {"down", 0}} : json{{"up", now.up - last.up}, {"down", now.down - last.down}};
    first = false;
    last = now;
    co_await write_all(socket, chunk(sample.dump() + "\n"), ec);
    timer.expires_after(1s);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The test setting that feeds a /logs stream (see TestKnobs): the chunk
// texts to push, one at a time, without end when the lines repeat forever.
class LogPush {
 public:
  explicit LogPush(TestKnobs knobs) : knobs_(std::move(knobs)) {}

  // Pieces go first, then the lines. With 3 lines and a repeat of 2 the push ends once `line_`
  // reaches 6; a repeat of 0 never ends. The test for an empty list also protects the modulo in
  // next() from dividing by zero.
  bool done() const {
    if (piece_ < knobs_.log_push_pieces.size()) return false;
    if (knobs_.log_push_lines.empty()) return true;
    return knobs_.log_push_repeat > 0 && line_ >= knobs_.log_push_lines.size() * std::size_t(knobs_.log_push_repeat);
  }

  std::string next() {
    if (piece_ < knobs_.log_push_pieces.size()) return knobs_.log_push_pieces[piece_++];
    std::string batch;
    for (int i = 0; i < knobs_.log_push_batch && !done(); ++i, ++line_)
      batch += json{{"type", "info"}, {"payload", knobs_.log_push_lines[line_ % knobs_.log_push_lines.size()]}}.dump() + "\n";
    return batch;
  }

  // With an interval of 0 the chunks follow one another without any wait.
  std::chrono::milliseconds interval() const { return std::chrono::milliseconds(std::max(0, knobs_.log_push_interval_ms)); }

 private:
  TestKnobs knobs_;  // a copy: a reload replaces the configuration
  std::size_t piece_ = 0;
  std::size_t line_ = 0;
};

// This coroutine is the sole writer to the socket: log lines and pushed chunks both pass through
// `queue`, so chunks never interleave. The logger callback and the receive handler only change
// state and cancel `wake`, which brings the loop back to look again.
asio::awaitable<void> stream_logs(Core& core, tcp::socket& socket, Level min_level) {
  asio::error_code ec;
  co_await write_all(socket, kStreamHead, ec);
  if (ec) co_return;
  // The queue and the timer are shared with the callbacks, which hold their own references and so
  // can never reach a destroyed one.
  auto queue = std::make_shared<std::deque<std::string>>();
  auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  // With no expiry in reach, a wait on this timer ends only when someone cancels it.
  wake->expires_at(asio::steady_timer::time_point::max());
  auto id = core.logger().subscribe([queue, wake, min_level](Level level, const std::string& payload) {
    if (level < min_level) return;
    queue->push_back(json{{"type", level_type(level)}, {"payload", payload}}.dump() + "\n");
    wake->cancel();
  });
  LogPush push(core.config().test);
  // Already due, so the first pushed chunk goes out on the first pass.
  auto next_push = std::chrono::steady_clock::now();
  // A closed client shows up as a readable end of stream; watch for it so
  // that an idle stream is torn down too.
  std::uint8_t probe = 0;
  bool closed = false;
  // Completes once, on end of stream, on an error, or on a byte from the client, and each of these
  // ends the stream. It refers to `probe` and `closed` in this coroutine's frame, so the coroutine
  // must not return before the handler has run.
  socket.async_receive(asio::buffer(&probe, 1), [&closed, wake](asio::error_code, std::size_t) {
    closed = true;
    wake->cancel();
  });
  while (!ec && !closed) {
    // Lines logged while a write is suspended join the back of the queue and are sent by this same
    // loop.
    while (!queue->empty() && !ec) {
      co_await write_all(socket, chunk(queue->front()), ec);
      queue->pop_front();
    }
    if (ec || closed) break;
    // The wake timer doubles as the push clock: it expires when the next
    // pushed chunk is due, and a new log line cancels it early.
    if (!push.done() && std::chrono::steady_clock::now() >= next_push) {
      // Queued rather than written here, so that the loop above stays the one place that frames
      // and sends.
      queue->push_back(push.next());
      next_push = std::chrono::steady_clock::now() + push.interval();
      continue;
    }
    // Nothing suspends between finding the queue empty and this wait, so a callback on the same
    // thread cannot slip in between and have its wake-up lost.
    wake->expires_at(push.done() ? asio::steady_timer::time_point::max() : next_push);
    // Kept apart from `ec` because a cancelled wait reports an error, and that is the normal way
    // to be woken; in `ec` it would end the stream.
    asio::error_code wait_ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  }
  // Done before leaving so that the logger stops filling a queue nobody empties.
  core.logger().unsubscribe(id);
  asio::error_code ignored;
  // Closing aborts the receive if it is still pending, and its handler then sets `closed`, which
  // the loop below waits for.
  socket.close(ignored);
  // Let the pending receive finish before its captures go away.
  while (!closed) {
    wake->expires_after(10ms);
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

// Serves one connection, request after request, until the client stops, a write fails or a stream
// takes it over. The order of the branches matters: preflights are answered before the secret is
// checked, and everything after that check is behind it.
asio::awaitable<void> serve_api(Core& core, tcp::socket socket) {
  // Lives outside the loop so that bytes read beyond one request are still there for the next.
  asio::streambuf buffer;
  for (;;) {
    auto request = co_await read_request(socket, buffer);
    if (!request) co_return;
    asio::error_code ec;
    // Read anew for each request, so a secret changed by a reload applies to connections already
    // open. An empty secret turns the check off.
    const std::string secret = core.config().secret;
    const std::string& path = request->path;
    std::string reply;
    if (request->method == "OPTIONS") {
      // Browser preflights carry no credentials.
      reply = make_response(204, "", "", kCors);
    } else if (!secret.empty() && request->header("authorization") != "Bearer " + secret) {
      reply = message(401, "Unauthorized");
    } else if (path == "/" && request->method == "GET") {
      reply = json_response(200, json{{"hello", "clash"}});
    } else if (path == "/version") {
      reply = json_response(200, json{{"version", "sing-box " + core_version()}, {"premium", true}, {"meta", true}});
    } else if (path == "/logs" && request->method == "GET") {
      auto level = request->query.count("level") ? parse_level(request->query["level"]) : Level::Info;
      // A stream has no end the client could read past, so the connection is given up afterwards
      // instead of being reused.
      co_await stream_logs(core, socket, level);
      co_return;
    } else if (path == "/traffic" && request->method == "GET") {
      co_await stream_traffic(core, socket);
      co_return;
    } else if (path == "/proxies" && request->method == "GET") {
      reply = proxy_response(core.proxies().all());
    } else if (path.rfind("/proxies/", 0) == 0) {
      std::string name = path.substr(9);
      // "/proxies/auto/delay" leaves "auto/delay" here and "auto" once the suffix is cut. The size
      // test demands at least one character before the suffix.
      bool delay = name.size() > 6 && name.compare(name.size() - 6, 6, "/delay") == 0;
      if (delay) name.resize(name.size() - 6);
      // Looked up before the method is considered, so an unknown name gives 404 whatever the
      // method.
      auto proxy = core.proxies().one(name);
      if (!proxy) {
        reply = message(404, "Resource not found");
      } else if (delay && request->method == "GET") {
        const auto timeout_ms = delay_timeout(request->query);
        const Outbound* target = core.proxies().resolve(name);
        // A refused timeout leaves the recorded delays alone; every later failure clears them, so
        // a proxy whose test failed does not keep showing an old delay.
        if (!timeout_ms) {
          reply = message(400, "Body invalid");
        } else if (*timeout_ms <= 0) {
          core.proxies().clear_history(name);
          reply = message(504, "Timeout");
        } else if (!target || target->type == "block") {
          core.proxies().clear_history(name);
          reply = message(503, "An error occurred in the delay test");
        } else {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(*timeout_ms));
          // Whichever finishes first wins and the other is cancelled; index 1 means the timer.
          // measure returns network errors as a result, so a refused connection is answered with
          // 503 at once instead of waiting for the time-out.
          auto outcome = co_await (measure(delay_url(request->query["url"])) || timer.async_wait(asio::use_awaitable));
          if (outcome.index() == 1) {
            core.proxies().clear_history(name);
            reply = message(504, "Timeout");
          } else {
            auto result = std::get<0>(outcome);
            if (result.status == 200) {
              core.proxies().add_history(name, result.delay_ms);
              reply = json_response(200, json{{"delay", result.delay_ms}});
            } else {
              core.proxies().clear_history(name);
              reply = message(result.status, result.error);
            }
          }
        }
      } else if (!delay && request->method == "GET") {
        reply = proxy_response(*proxy);
      } else if (!delay && request->method == "PUT") {
        // As the real core decodes it: an object (or null) whose "name", when
        // present, is text; a missing name selects nothing.
        json body = json::parse(request->body, nullptr, false);
        // With exceptions off, malformed text parses to a discarded value, which is neither null
        // nor an object. {"name": 5} is refused too, while null and {} go on with an empty member
        // name.
        const bool readable = body.is_null() || (body.is_object() && (!body.contains("name") || body["name"].is_string()));
        const std::string member = readable && body.is_object() && body.contains("name") ? body["name"].get<std::string>() : "";
        if (!readable || body.is_discarded()) {
          reply = message(400, "Body invalid");
        } else {
          // Both failures answer 400 and differ only in their text, which tells a group that
          // cannot be switched by hand from a member that was not found.
          switch (core.proxies().select(name, member)) {
            case Proxies::SelectResult::Ok:
              core.logger().info("clash-api: " + name + " now uses " + member);
              reply = json_response(204, nullptr);
              break;
            case Proxies::SelectResult::NotSelector: reply = message(400, "Must be a Selector"); break;
            default: reply = message(400, "Selector update error: not found"); break;
          }
        }
      } else {
        // Reached for known proxies only, for example by DELETE on a proxy or PUT on its delay
        // path.
        reply = message(405, "Method not allowed");
      }
    } else {
      // Also the answer for a known path with the wrong method, such as POST to /logs.
      reply = message(404, "Resource not found");
    }
    co_await write_all(socket, reply, ec);
    if (ec || request->header("connection") == "close") co_return;
  }
}

}  // namespace fake_core
