// HTTP fetch for pages against loopback servers: streamed bodies that arrive
// whole and in order, cancellation, the URL scope and transport errors.
#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "config/app_config.hpp"
#include "platform/plugins/base64.hpp"
#include "platform/plugins/http_loop.hpp"
#include "platform/plugins/http_plugin.hpp"
#include "plugin_call.hpp"
#include "netlib/test_ca.hpp"
#include "platform/endpoints.hpp"
#include "testlib/eventually.hpp"
#include "testlib/http_server.hpp"

namespace varnox {
namespace {
using nlohmann::json;
using test::call_plugin;
using test::error;
using test::ok;
using testlib::HttpReply;
using testlib::HttpRequest;
using testlib::HttpServer;

struct HttpFixture : ::testing::Test {
  platform::AppHandle app;
  platform::HttpPlugin plugin{platform::UrlScope(config::kHttpAllow)};

  json send(const json& client_config) {
    const json rid = ok(call_plugin(plugin, app, "fetch", {{"clientConfig", client_config}}));
    return ok(call_plugin(plugin, app, "fetch_send", {{"rid", rid}}));
  }
  // The part of the body that came with the head ("" when none did).
  static std::string early_body(const json& head) {
    return head.contains("body") ? *platform::base64_decode(head["body"]["data"].get<std::string>()) : std::string();
  }
  // Reads the body to its end, starting with what came with the head; the
  // count of pieces (that one included) in `pieces`.
  std::string read_all(const json& head, int* pieces = nullptr) {
    std::string body = early_body(head);
    const int first = body.empty() ? 1 : 2;
    if (head.contains("body") && head["body"]["done"].get<bool>()) {
      if (pieces) *pieces = 1;
      return body;
    }
    const auto rid = head["rid"].get<std::uint32_t>();
    for (int n = first;; ++n) {
      const json piece = ok(call_plugin(plugin, app, "fetch_read_body", {{"rid", rid}}));
      if (piece.is_null()) return body;
      auto bytes = platform::base64_decode(piece["data"].get<std::string>());
      EXPECT_TRUE(bytes);
      body += *bytes;
      if (piece["done"].get<bool>()) {
        if (pieces) *pieces = n;
        return body;
      }
    }
  }
};

TEST_F(HttpFixture, AHundredThousandStreamedLinesArriveWholeAndInOrder) {
  constexpr int kLines = 100000;
  HttpServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.headers = {{"Content-Type", "application/x-ndjson"}};
    reply.stream = [](testlib::StreamWriter& out) {
      std::string batch;
      for (int i = 0; i < kLines; ++i) {
        batch += "{\"type\":\"info\",\"payload\":\"line " + std::to_string(i) + "\"}\n";
        if (batch.size() > 3000 || i == kLines - 1) {
          if (!out.write(batch)) return;
          batch.clear();
        }
      }
    };
    return reply;
  });

  const json head = send({{"method", "GET"}, {"url", server.url("/logs")}, {"headers", json::array()}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(head["statusText"], "OK");
  EXPECT_EQ(head["url"], server.url("/logs"));
  EXPECT_NE(std::find(head["headers"].begin(), head["headers"].end(), json::array({"Content-Type", "application/x-ndjson"})),
            head["headers"].end());

  int pieces = 0;
  const std::string body = read_all(head, &pieces);
  std::istringstream lines(body);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, "{\"type\":\"info\",\"payload\":\"line " + std::to_string(count) + "\"}") << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, kLines);
  EXPECT_GT(pieces, 1) << "the body is handed out in pieces, not at the end";
  // The body's id is released after its end.
  EXPECT_NE(error(call_plugin(plugin, app, "fetch_read_body", {{"rid", head["rid"]}}))
                .find("invalid response body id"),
            std::string::npos);
}

TEST_F(HttpFixture, AnEndlessStreamIsReadPieceByPieceAndCancelled) {
  std::atomic<bool> client_gone{false};
  HttpServer server([&](const HttpRequest&) {
    HttpReply reply;
    reply.stream = [&](testlib::StreamWriter& out) {
      for (int i = 0;; ++i) {
        if (!out.write("{\"up\":" + std::to_string(i) + ",\"down\":0}\n")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      client_gone = true;
    };
    return reply;
  });
  const json head = send({{"url", server.url("/traffic")}});
  const auto rid = head["rid"].get<std::uint32_t>();
  std::string seen = early_body(head);
  while (seen.find("\"up\":3,") == std::string::npos) {
    const json piece = ok(call_plugin(plugin, app, "fetch_read_body", {{"rid", rid}}));
    ASSERT_FALSE(piece["done"].get<bool>());
    seen += *platform::base64_decode(piece["data"].get<std::string>());
  }
  EXPECT_TRUE(seen.starts_with("{\"up\":0,\"down\":0}\n{\"up\":1,"));

  EXPECT_EQ(ok(call_plugin(plugin, app, "fetch_cancel_body", {{"rid", rid}})), json(nullptr));
  EXPECT_TRUE(testlib::eventually([&] { return client_gone.load(); })) << "the server never saw the connection close";
}

TEST_F(HttpFixture, APendingReadEndsWhenTheBodyIsCancelled) {
  std::atomic<bool> test_done{false};
  HttpServer server([&](const HttpRequest&) {
    HttpReply reply;
    reply.stream = [&](testlib::StreamWriter& out) {
      out.write("first\n");
      // Then silence, until the test ends.
      while (!test_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    return reply;
  });
  const json head = send({{"url", server.url("/")}});
  const auto rid = head["rid"].get<std::uint32_t>();
  std::string first = early_body(head);
  while (first.empty()) first = *platform::base64_decode(ok(call_plugin(plugin, app, "fetch_read_body", {{"rid", rid}}))["data"].get<std::string>());
  EXPECT_EQ(first, "first\n");

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    call_plugin(plugin, app, "fetch_cancel_body", {{"rid", rid}});
  });
  // This read waits for data that never comes, until the cancel answers it.
  EXPECT_EQ(ok(call_plugin(plugin, app, "fetch_read_body", {{"rid", rid}})), (json{{"data", ""}, {"done", true}}));
  canceller.join();
  test_done = true;
}

TEST_F(HttpFixture, RequestCarriesMethodHeadersAndBodyAndFollowsRedirects) {
  HttpServer server([](const HttpRequest& r) {
    HttpReply reply;
    if (r.target == "/old") {
      reply.status = 302;
      reply.reason = "Found";
      reply.headers = {{"Location", "/new"}};
      return reply;
    }
    reply.headers = {{"X-Echo-Method", r.method}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    reply.body = r.body;
    return reply;
  });

  const json head = send({{"method", "put"},
                          {"url", server.url("/proxies/DoreRudover")},
                          {"headers", json::array({json::array({"Authorization", "Bearer s3cret"}),
                                                   json::array({"Content-Type", "application/json"})})},
                          {"body", {{"text", "{\"name\":\"node\"}"}}}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(read_all(head), "{\"name\":\"node\"}");
  const auto request = server.requests().back();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Repeated headers keep their order.
  json cookies = json::array();
  for (const auto& h : head["headers"]) {
    if (h[0] == "Set-Cookie") cookies.push_back(h[1]);
  }
  EXPECT_EQ(cookies, json::array({"a=1", "b=2"}));

  const json binary = send({{"method", "POST"}, {"url", server.url("/bin")}, {"body", {{"base64", platform::base64_encode(std::string("\x00\x01\x02", 3))}}}});
  EXPECT_EQ(read_all(binary), std::string("\x00\x01\x02", 3));

  const json followed = send({{"url", server.url("/old")}});
  EXPECT_EQ(followed["status"], 200);
  EXPECT_EQ(followed["url"], server.url("/new"));
  read_all(followed);

  const json not_followed = send({{"url", server.url("/old")}, {"maxRedirections", 0}});
  EXPECT_EQ(not_followed["status"], 302);
  EXPECT_EQ(not_followed["statusText"], "Found");
  read_all(not_followed);
}

TEST_F(HttpFixture, AnExplicitProxyWithNoProxyListReachesLoopbackDirectly) {
  HttpServer server([](const HttpRequest&) { return HttpReply{.body = "direct"}; });
  const json head = send({{"url", server.url("/proxies")},
                          {"proxy", {{"all", {{"url", "http://127.0.0.1:1"}, {"noProxy", "127.0.0.1, ::1, localhost"}}}}}});
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(read_all(head), "direct");

  // Without the exception the dead proxy is used, and the error says so.
  const json rid = ok(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", server.url("/")}, {"proxy", {{"all", "http://127.0.0.1:1"}}}}}}));
  EXPECT_FALSE(error(call_plugin(plugin, app, "fetch_send", {{"rid", rid}})).empty());
}

TEST_F(HttpFixture, TheScopeRefusesEverySchemeButHttpAndHttps) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "javascript:alert(1)", "gopher://127.0.0.1:70/",
                          "data:text/plain,hi", "127.0.0.1:9191/proxies"}) {
    const std::string message = error(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", url}}}}));
    EXPECT_EQ(message, std::string("url not allowed on the configured scope: ") + url);
  }
  EXPECT_TRUE(platform::UrlScope(config::kHttpAllow).allows("HTTPS://Example.com:8443/a?b"));
  EXPECT_FALSE(platform::UrlScope(std::span<const std::string_view>{}).allows("http://127.0.0.1/"));
}

TEST_F(HttpFixture, BadRequestsAndDeadPortsGiveClearErrors) {
  const std::uint16_t port = testlib::unused_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const json rid = ok(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", url}}}}));
  const std::string refused = error(call_plugin(plugin, app, "fetch_send", {{"rid", rid}}));
  EXPECT_NE(refused.find("error sending request for url (" + url + ")"), std::string::npos) << refused;
  EXPECT_NE(refused.find("onnect"), std::string::npos) << refused;

  // Header injection and malformed configurations never reach the network.
  EXPECT_NE(error(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", url}, {"headers", json::array({json::array({"X-A", "1\r\nX-B: 2"})})}}}}))
                .find("line break"),
            std::string::npos);
  EXPECT_NE(error(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", url}, {"method", "GET /x HTTP/1.1"}}}}))
                .find("not a method name"),
            std::string::npos);
  EXPECT_NE(error(call_plugin(plugin, app, "fetch", json::object())).find("invalid args `clientConfig`"), std::string::npos);
  EXPECT_NE(error(call_plugin(plugin, app, "fetch_send", {{"rid", 999999}})).find("invalid request id"), std::string::npos);

  // A request cancelled before it was sent answers its send with the cancel.
  HttpServer server([](const HttpRequest&) { return HttpReply{}; });
  const json pending = ok(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", server.url("/")}}}}));
  ok(call_plugin(plugin, app, "fetch_cancel", {{"rid", pending}}));
  EXPECT_EQ(error(call_plugin(plugin, app, "fetch_send", {{"rid", pending}})), "Request cancelled");
  EXPECT_TRUE(server.requests().empty());
}


// A keep-alive HTTP/1.1 server on one thread of its own that counts the
// connections it accepts and holds every answer until `hold` requests wait
// at once: a client that performs them one after another never gets one.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(int hold) : hold_(hold) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(1024);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~KeepAliveServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      asio::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    asio::streambuf buffer;
    for (;;) {
      asio::error_code ec;
      const std::size_t n = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.consume(n);
      if (++waiting_ < hold_) {
        asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
        gates_.push_back(&gate);
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        for (auto* gate : gates_) gate->cancel();
        gates_.clear();
        hold_ = 0;
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"delay\":7}";
      co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  int hold_;
  int waiting_ = 0;
  std::vector<asio::steady_timer*> gates_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Two hundred requests in flight at once (the home screen's delay fan-out)
// all run side by side on the one request loop: the server answers none
// until every one has arrived. Each small answer comes whole with its head,
// and the connections are kept for the requests that follow.
TEST_F(HttpFixture, AFanOutRunsSideBySideOnOneThreadAndKeepsItsConnections) {
  constexpr int kFanOut = 200;
  {
    // Once, so that the loop's own thread is counted before the fan-out.
    KeepAliveServer warm_up(1);
    EXPECT_EQ(read_all(send({{"url", warm_up.url("/")}})), "{\"delay\":7}");
  }
  KeepAliveServer server(kFanOut);

  std::vector<json> rids;
  for (int i = 0; i < kFanOut; ++i)
    rids.push_back(ok(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", server.url("/proxies/node-" + std::to_string(i) + "/delay")}}}})));
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<Result<json>> heads;
  const int threads_before = thread_count();
  for (const json& rid : rids) {
    platform::PluginCall call{"fetch_send", {{"rid", rid}}, "main", [&](Result<json> head) {
                                std::lock_guard lock(mutex);
                                heads.push_back(std::move(head));
                                answered.notify_all();
                              }};
    plugin.invoke(app, call);
  }
  int peak_threads = 0;
  {
    std::unique_lock lock(mutex);
    for (int i = 0; i < 2000 && heads.size() < kFanOut; ++i) {
      peak_threads = std::max(peak_threads, thread_count());
      answered.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(heads.size(), std::size_t(kFanOut)) << "the requests did not run side by side";
  EXPECT_LE(peak_threads - threads_before, 2) << "a thread per request in flight";
  for (const auto& head : heads) {
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ((*head)["status"], 200);
    EXPECT_EQ((*head)["body"], (json{{"data", platform::base64_encode("{\"delay\":7}")}, {"done", true}}));
    // Nothing is left to read: the body's id is already released.
    EXPECT_NE(error(call_plugin(plugin, app, "fetch_read_body", {{"rid", (*head)["rid"]}})).find("invalid response body id"),
              std::string::npos);
  }
  EXPECT_EQ(server.connections(), kFanOut);

  for (int i = 0; i < 20; ++i) EXPECT_EQ(read_all(send({{"url", server.url("/proxies/DoreRudover")}})), "{\"delay\":7}");
  EXPECT_EQ(server.connections(), kFanOut) << "a request after another opened a new connection";
}

// Many requests in one call (the page's form for a fan-out): each answers
// on the call's channel as [cancelKey, {ok: head} | {err: text}], answers
// that complete together in one delivery; a bad request fails alone, and a
// key cancels its request before the page knows its rid.
TEST_F(HttpFixture, ABatchAnswersEachRequestOnItsChannel) {
  KeepAliveServer server(3);  // answers only once all three are waiting
  KeepAliveServer never(2);   // holds a lone request for ever
  std::vector<json> items;
  int deliveries = 0;
  app.listen("varnox://channel/42", [&](const json& payload) {
    ++deliveries;
    for (const json& item : payload) items.push_back(item);
  });
  json requests = json::array();
  for (int i = 1; i <= 3; ++i) requests.push_back({{"clientConfig", {{"url", server.url("/proxies/n" + std::to_string(i) + "/delay")}}}, {"cancelKey", i}});
  requests.push_back({{"clientConfig", {{"url", "file:///etc/passwd"}}}, {"cancelKey", 4}});
  requests.push_back({{"clientConfig", {{"url", never.url("/slow")}}}, {"cancelKey", 5}});
  EXPECT_EQ(ok(call_plugin(plugin, app, "fetch", {{"requests", requests.dump()}, {"channel", 42}})), json(nullptr));
  EXPECT_TRUE(testlib::eventually([&] { return never.connections() > 0; }));
  EXPECT_EQ(ok(call_plugin(plugin, app, "fetch_cancel", {{"cancelKey", 5}})), json(nullptr));

  // The deliveries come through the main loop, which this test runs.
  for (int i = 0; i < 500 && items.size() < 5; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(items.size(), 5u) << json(items).dump();
  EXPECT_LT(deliveries, 5) << "every answer came as a message of its own";
  std::map<std::uint64_t, json> by_key;
  for (const json& item : items) by_key[item[0].get<std::uint64_t>()] = item[1];
  for (std::uint64_t key : {1, 2, 3}) {
    EXPECT_EQ(by_key[key]["ok"]["status"], 200);
    EXPECT_EQ(by_key[key]["ok"]["body"], (json{{"data", platform::base64_encode("{\"delay\":7}")}, {"done", true}}));
  }
  EXPECT_EQ(by_key[4], (json{{"err", "url not allowed on the configured scope: file:///etc/passwd"}}));
  EXPECT_EQ(by_key[5], (json{{"err", "Request cancelled"}}));

  // A malformed list is refused as a whole, before anything is sent.
  EXPECT_NE(error(call_plugin(plugin, app, "fetch", {{"requests", "[{\"cancelKey\": 1}]"}, {"channel", 42}})).find("invalid args `requests`"),
            std::string::npos);
  EXPECT_NE(error(call_plugin(plugin, app, "fetch", {{"requests", "not json"}, {"channel", 42}})).find("invalid args `requests`"),
            std::string::npos);
}

// A body larger than the buffer pauses the transfer while nobody reads, and
// resumes when the reader drains it: nothing is lost or repeated.
TEST_F(HttpFixture, ABodyBeyondTheBufferPausesUntilReadAndArrivesWhole) {
  constexpr std::size_t kPiece = 64 * 1024;
  const std::size_t pieces = 3 * platform::HttpTransfer::kBufferLimit / kPiece;
  const auto piece_text = [](std::size_t i) {
    std::string text = std::to_string(i) + ":";
    text.resize(kPiece, static_cast<char>('a' + i % 26));
    return text;
  };
  HttpServer server([&](const HttpRequest&) {
    HttpReply reply;
    reply.stream = [&](testlib::StreamWriter& out) {
      for (std::size_t i = 0; i < pieces; ++i)
        if (!out.write(piece_text(i))) return;
    };
    return reply;
  });
  const json head = send({{"url", server.url("/big")}});
  // Long enough for the buffer to fill and the transfer to pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string body = read_all(head);
  ASSERT_EQ(body.size(), pieces * kPiece);
  for (std::size_t i = 0; i < pieces; ++i) ASSERT_EQ(body.substr(i * kPiece, kPiece), piece_text(i)) << "piece " << i;
}

// A request whose answer has not come yet is abandoned by its cancel: the
// waiting send answers "Request cancelled" and the loop lets the request go.
TEST_F(HttpFixture, ACancelWhileWaitingForTheHeadAnswersTheSend) {
  KeepAliveServer server(2);  // holds a lone request's answer for ever
  const json rid = ok(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", server.url("/proxies/slow/delay")}}}}));
  std::promise<Result<json>> head;
  platform::PluginCall call{"fetch_send", {{"rid", rid}}, "main", [&](Result<json> r) { head.set_value(std::move(r)); }};
  plugin.invoke(app, call);
  ASSERT_TRUE(testlib::eventually([&] { return server.connections() > 0; }));
  ASSERT_EQ(server.connections(), 1);
  EXPECT_TRUE(testlib::eventually([] { return platform::HttpLoop::get().running() > 0; }));
  EXPECT_EQ(platform::HttpLoop::get().running(), 1u);

  EXPECT_EQ(ok(call_plugin(plugin, app, "fetch_cancel", {{"rid", rid}})), json(nullptr));
  auto answer = head.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Result<json> result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Request cancelled");
  EXPECT_TRUE(testlib::eventually([] { return platform::HttpLoop::get().running() == 0; }));
  EXPECT_EQ(platform::HttpLoop::get().running(), 0u);
}


// Pages reach a server signed by a private CA once that CA is the extra CA
// file, as the backend's own clients do; without it, or with an unreadable
// file, the certificate is refused.
TEST(HttpExtraCa, TheExtraCaFileIsTrustedBesidesTheSystemStore) {
  const auto dir = std::filesystem::temp_directory_path() / ("varnox-http-ca-" + std::to_string(::getpid()));
  const netlib::TestCa ca = netlib::make_test_ca(dir, {"localhost"}, {"127.0.0.1"});
  testlib::HttpServer server("127.0.0.1", 0, ca.server);
  server.route("/sub", [](const testlib::HttpRequest&, testlib::HttpConnection& out) {
    out.write(testlib::http_response(200, "signed by the test CA"));
  });
  platform::AppHandle app;
  platform::HttpPlugin plugin{platform::UrlScope(config::kHttpAllow)};
  const auto fetch = [&]() {
    const json rid = ok(call_plugin(plugin, app, "fetch", {{"clientConfig", {{"url", server.base_url() + "/sub"}}}}));
    return call_plugin(plugin, app, "fetch_send", {{"rid", rid}});
  };
  auto& endpoints = platform::Endpoints::get();

  endpoints.load_overrides_from({{"extra_ca_file", ca.ca_file.string()}});
  const json head = ok(fetch());
  EXPECT_EQ(head["status"], 200);

  endpoints.load_overrides_from(json::object());
  const std::string untrusted = error(fetch());
  EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;

  endpoints.load_overrides_from({{"extra_ca_file", (dir / "missing.pem").string()}});
  EXPECT_FALSE(error(fetch()).empty());

  endpoints.load_overrides_from(json::object());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnox
