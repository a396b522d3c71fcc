// Whole-process run of a 50 MiB subscription (under the backend's 64 MiB
// body cap) in the real page: imported from loopback HTTPS through the
// backend's fetch, stored, and built into config.json, while a heartbeat in
// the same page (a chain of zero-delay timers; WebKit has no long-task API)
// records how long its main thread was held. Each run imports a new address;
// afterwards the stored row and config.json are checked to hold every node.
// Reports, as the median over the runs, the longest stall during the import
// and during the build, beside the longest gap of the idle page.
//   xvfb-run -a bench/large_subscription/large_subscription_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app_process.hpp"
#include "../support/page_heartbeat.hpp"
#include "../support/process_figures.hpp"
#include "testlib/http_server.hpp"
#include "netlib/test_ca.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;
using varnox::bench::median;

namespace {

// The window that data-test.html is opened in; page() runs its scripts there, not in the main
// window.
constexpr const char* kWindow = "sing-box-log";
// 50 << 20 is 52,428,800 bytes. It is a floor, not an exact size: the loop tests the length before
// adding a node, so the text ends up to one node and the closing "]}" above it.
constexpr std::size_t kTargetBytes = 50u << 20;

// Realistic nodes (TLS, transport, a few scalars) until the text reaches the target size.
std::string subscription_text(int& nodes) {
  std::string text = R"({"outbounds":[)";
  // An output as well as the loop's index: main compares the stored and built counts with it. A
  // node takes roughly 500 bytes, so it ends near 100,000.
  nodes = 0;
  while (text.size() < kTargetBytes) {
    const std::string i = std::to_string(nodes);
    if (nodes > 0) text += ',';
    // The index goes into the tag, server, TLS name and Host header, so no two nodes are equal and
    // a lost or merged one shows in the counts.
    text += R"({"tag":"node-)" + i + R"( 🇯🇵 Tokyo","type":"vless","server":"s)" + i +
            R"(.example.test","server_port":443,"uuid":"6f1c4d2a-9a57-4e0b-b3a1-2d1f0c9e8a7b","flow":"xtls-rprx-vision",)"
            R"("packet_encoding":"xudp","tls":{"enabled":true,"server_name":"s)" + i +
            R"(.example.test","utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)"
            R"("public_key":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","short_id":"ab12"}},)"
            R"("transport":{"type":"ws","path":"/ws","headers":{"Host":"s)" + i + R"(.example.test"}}})";
    ++nodes;
  }
  return text + "]}";
}

// A file that can't be opened reads as an empty string, which json::parse then rejects with an
// exception.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `body` as the inside of an async function in kWindow and returns what it returns. A thrown
// error comes back as {err: ...}, and a body may return that shape itself to report a failure;
// either way the benchmark ends with status 1. The long timeout is for a whole run, import and
// build together, in one call.
json page(AppProcess& app, const std::string& body) {
  const auto reply = app.script("try { " + body + " } catch (e) { return {err: String(e && e.message || e)}; }", kWindow,
                                std::chrono::minutes(10));
  if (reply.is_object() && reply.contains("err")) {
    std::fprintf(stderr, "page error: %s\n%s\n", reply["err"].dump().c_str(), app.output().c_str());
    std::exit(1);
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number makes atoi give 0, which is raised to 1, so the medians always have a
  // value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/varnox-bench-large-XXXXXX";
  const fs::path work = mkdtemp(pattern);
  const auto ca = netlib::make_test_ca(work, {"localhost"}, {"127.0.0.1"});
  int nodes = 0;
  const std::string body = subscription_text(nodes);
  // Port 0 lets the system pick a free port, which base_url() then carries. The handler below
  // holds `body` by reference, so `body` has to be declared before the server.
  varnox::testlib::HttpServer origin("127.0.0.1", 0, ca.server);
  origin.route("/api/v1/client/subscribe", [&](const varnox::testlib::HttpRequest&, varnox::testlib::HttpConnection& connection) {
    connection.write(varnox::testlib::http_response(200, body,
                                           {{"content-type", "application/json"},
                                            {"subscription-userinfo", "upload=1; download=2; total=1000; expire=2000000000"}}));
  });
  const fs::path endpoints = work / "endpoints.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the app starts. The addresses are all on loopback, and extra_ca_file names the CA made for the
  // origin's certificate.
  std::ofstream(endpoints) << json{{"extra_ca_file", ca.ca_file.string()},
                                   {"template_base_url", origin.base_url() + "/missing"},
                                   {"ruleset_base_url", "https://127.0.0.1:9"},
                                   {"urltest_url", "http://127.0.0.1:9/generate_204"},
                                   {"dns_servers", json::array({"127.0.0.1"})},
                                   {"dns_fallback_server", "127.0.0.1"}}
                                  .dump();

  SessionBus bus;
  AppOptions options;
  options.env["VARNOX_ENDPOINTS_FILE"] = endpoints.string();
  AppProcess app(bus, options);
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  app.op({{"op", "create"}, {"window", kWindow}, {"url", "data-test.html"}});
  app.wait_for("window.varnoxData !== undefined && document.getElementById('status').textContent === 'ready'", kWindow);
  page(app, "await window.varnoxData.setStoreValue('proxy_mode_key', 'manual'); return true;");
  // Installed once, before the runs: window.__beat stays in the page and each run queries it by
  // its own time spans.
  page(app, varnox::bench::kPageHeartbeat);

  std::vector<double> idle, import_stall, build_stall, import_ms, build_ms;
  bool intact = true;
  for (int run = 0; run < runs; ++run) {
    const std::string url = origin.base_url() + "/api/v1/client/subscribe?token=t" + std::to_string(run);
    // Four time spans in one script: t0 to t1 is the idle page, t1 to t2 the import, t3 to t4 the
    // build. Selecting the subscription falls between t2 and t3 and is not counted. The build's
    // stall is looked for until t4 + 100, and the 200 ms wait lets the heartbeat record past that
    // point first. The row is read back only afterwards, outside the spans.
    const json r = page(app,
        "const d = window.varnoxData, b = window.__beat;"
        "const t0 = performance.now(); await new Promise((r) => setTimeout(r, 2000));"
        "const t1 = performance.now(); const id = await d.importSubscription(" + json(url).dump() + ");"
        "const t2 = performance.now(); if (!id) return {err: 'the import stored nothing'};"
        "await d.setStoreValue('selected_subscription_identifier', id); const t3 = performance.now();"
        "const file = await d.syncConfigBuild(); const t4 = performance.now();"
        "await new Promise((r) => setTimeout(r, 200));"
        "const row = await d.getSubscriptionConfig(id);"
        "return {id, file, stored: row.outbounds.length, idle: b.longest(t0, t1), import: b.longest(t1, t2),"
        "        build: b.longest(t3, t4 + 100), importMs: t2 - t1, buildMs: t4 - t3};");
    const json config = json::parse(read(r["file"].get<std::string>()));
    // The built file holds three outbounds besides the nodes, and the list inside the second
    // outbound has one entry more than there are nodes. With 4 nodes that is 7 outbounds and a
    // list of 5.
    const auto built_nodes = static_cast<int>(config["outbounds"].size()) - 3;
    const bool ok = r["stored"] == nodes && built_nodes == nodes && config["outbounds"][1]["outbounds"].size() == std::size_t(nodes) + 1;
    // One mismatch keeps this false for good, but the remaining runs still go on and are reported.
    intact = intact && ok;
    std::printf("run %d: import %.0f ms (longest stall %.0f ms), build %.0f ms (longest stall %.0f ms), idle gap %.0f ms,"
                " stored %d and built %d of %d nodes\n",
                run + 1, r["importMs"].get<double>(), r["import"].get<double>(), r["buildMs"].get<double>(),
                r["build"].get<double>(), r["idle"].get<double>(), r["stored"].get<int>(), built_nodes, nodes);
    std::fflush(stdout);
    idle.push_back(r["idle"]);
    import_stall.push_back(r["import"]);
    build_stall.push_back(r["build"]);
    import_ms.push_back(r["importMs"]);
    build_ms.push_back(r["buildMs"]);
  }
  std::printf("subscription of %.1f MiB, %d nodes; median of %d runs:\n", body.size() / 1048576.0, nodes, runs);
  std::printf("  import %.0f ms, longest main-thread stall %.0f ms\n", median(import_ms), median(import_stall));
  std::printf("  build  %.0f ms, longest main-thread stall %.0f ms\n", median(build_ms), median(build_stall));
  std::printf("  idle page, longest gap %.0f ms\n", median(idle));
  std::printf("  every node stored and built: %s\n", intact ? "yes" : "NO");
  fs::remove_all(work);
  // The status reflects only whether the nodes were all there; no stall or time, however long,
  // makes the run fail.
  return intact ? 0 : 1;
}
