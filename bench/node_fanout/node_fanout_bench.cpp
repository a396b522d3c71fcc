// Whole-process benchmark of a large node group on the running stand-in core,
// started by the real app in ManualProxy with the interface in the main
// window (its home screen reads the group).
//
// At scale 1, a group of 2,000 nodes and a fan-out of 200 delay requests
// made at once by the engine's nodeDelay (the page's HTTP service, through
// the backend), from a page of its own; beside it, the same 200 requests
// made in parallel by curl against the stand-in core. Interleaved runs:
//   delay   the slowest of the 200 answers in the page, against curl's wall
//           time for its 200 (goal <= 1.3x)
//   stall   the longest main-thread gap in a heartbeat, in the page that
//           makes the requests and in the main window (goal <= 50 ms)
//   threads the backend's peak thread count during the fan-out
// At scale 2 the same with 4,000 nodes and 400 requests, to see how the
// figures grow with the group.
//   xvfb-run -a bench/node_fanout/node_fanout_bench [runs]
// NODE_FANOUT_DIAG=1 adds, per run, where the page's time went (see
// page_run). VARNOX_APP names another build's executable to compare.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "../support/process_figures.hpp"
#include "../support/stand_in_core.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;
using varnox::bench::core_config;
using varnox::bench::median;
using varnox::bench::StandInInstall;
using varnox::bench::write_file;

namespace {

constexpr const char* kSecret = "bench-fanout-secret";
// A label that the backend grants the store and HTTP commands (as the log window).
constexpr const char* kWindow = "sing-box-log";
// HTTPS: the core does not take a plain-HTTP address for a delay test.
constexpr const char* kDelayUrl = "https://127.0.0.1:9191/generate_204";
constexpr int kDelayTimeoutMs = 5000;

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

std::string node_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "node-%04d", i);
  return name;
}

std::vector<std::string> group(int nodes) {
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) names.push_back(node_name(i));
  return names;
}

// The fan-out's node names: every tenth node of the group.
std::vector<std::string> fanout_names(int requests) {
  std::vector<std::string> names;
  for (int i = 0; i < requests; ++i) names.push_back(node_name(i * 10));
  return names;
}

// curl's wall time, in ms, for the same requests made in parallel.
double curl_run(const std::vector<std::string>& names, const fs::path& work) {
  const fs::path list = work / "curl-urls.txt";
  {
    std::ofstream out(list);
    for (const auto& name : names)
      out << "url = \"http://127.0.0.1:9191/proxies/" << name << "/delay?url=https%3A%2F%2F127.0.0.1%3A9191%2Fgenerate_204&timeout="
          << kDelayTimeoutMs << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string command = "curl -s --no-progress-meter --fail --parallel --parallel-immediate --parallel-max " + std::to_string(names.size()) +
                              " -H 'Authorization: Bearer " + kSecret + "' -K " + list.string();
  const auto before = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto after = std::chrono::steady_clock::now();
  if (status != 0) std::fprintf(stderr, "curl exited with %d\n", status);
  return std::chrono::duration<double, std::milli>(after - before).count();
}

struct PageRun {
  double slowest_ms, wall_ms, stall_ms, main_stall_ms;
  int answered;
};

// With NODE_FANOUT_DIAG set, where a run's time went: each bridge message the
// page posted (command, when, how long the post itself took), how long the
// fan-out took to start, every stall over 16 ms and when the answers came,
// in ms from the start.
bool diagnose() { return std::getenv("NODE_FANOUT_DIAG") != nullptr; }

PageRun page_run(AppProcess& app, const std::vector<std::string>& names) {
  const std::string watch_posts =
      diagnose() ? "const hh = window.webkit.messageHandlers.varnox; const orig = hh.postMessage;"
                   "hh.postMessage = function (m) { const a = performance.now(); const r = orig.call(hh, m);"
                   "  posts.push([m.cmd, Math.round(a - t0), Math.round(performance.now() - a)]); return r; };"
                 : "";
  const std::string unwatch_posts = diagnose() ? "delete hh.postMessage;" : "";
  const auto r = app.script(
      "const names = " + json(names).dump() + "; const e = window.varnoxTest.engine; const posts = [];"
      "const t0 = performance.now(); const mainFrom = Date.now();" + watch_posts +
      "const pending = names.map(async (n) => { const d = await e.nodeDelay(n); return [d, performance.now() - t0]; });"
      "const started = performance.now() - t0;"
      "const answers = await Promise.all(pending);"
      "const t1 = performance.now();" + unwatch_posts +
      "const diag = {posts: posts.slice(0, 5), postCount: posts.length, started: Math.round(started),"
      "  stalls: window.__BEAT__.stalls.filter(([s, l]) => s < t1 && s + l > t0).map(([s, l]) => [Math.round(s - t0), Math.round(l)]),"
      "  answersAt: answers.map((a) => Math.round(a[1])).filter((x, i) => i % 20 === 0)};"
      "return {diag, slowest: Math.max(...answers.map((a) => a[1])), wall: t1 - t0, stall: window.__BEAT__.longest(t0, t1),"
      "        answered: answers.filter((a) => typeof a[0] === 'number').length, mainFrom, mainTo: Date.now()};",
      kWindow, std::chrono::minutes(2));
  if (diagnose()) std::printf("  where the time went: %s\n", r["diag"].dump().c_str());
  // The main window's heartbeat over the same wall-clock interval.
  const auto main_stall = app.script(
      "const offset = Date.now() - performance.now();"
      "return window.__BEAT__.longest(" + r["mainFrom"].dump() + " - offset, " + r["mainTo"].dump() + " - offset);");
  return {r["slowest"].get<double>(), r["wall"].get<double>(), r["stall"].get<double>(), main_stall.get<double>(),
          r["answered"].get<int>()};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const StandInInstall installed("fanout");
  const fs::path &install = installed.install, &home = installed.home;
  write_file(installed.settings(), json{{"clash_api_secret_key", kSecret}, {"proxy_mode_key", "manual"}}.dump());
  write_file(install / "endpoints.json", json{{"delay_test_url", kDelayUrl}}.dump());
  const fs::path config = installed.config();

  SessionBus bus;
  AppOptions options;
  options.home = home;
  options.env["VARNOX_TEST_MAIN_PAGE"] = "";  // the interface in the main window
  options.env["VARNOX_TEST_PAGE_SCRIPT"] = PROBE_SCRIPT;
  options.env["VARNOX_ENDPOINTS_FILE"] = (install / "endpoints.json").string();
  AppProcess app(bus, options);
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'", "main", std::chrono::seconds(60));
  app.op({{"op", "create"}, {"window", kWindow}, {"url", "test.html"}});
  app.wait_for("window.varnoxTest !== undefined && window.__BEAT__ !== undefined", kWindow);

  std::vector<double> scale_delay;
  for (const int scale : {1, 2}) {
    const int nodes = 2000 * scale, requests = 200 * scale;
    write_file(config, core_config(27000 + ::getpid() % 1000, kSecret, group(nodes)).dump());
    if (const auto failed = varnox::bench::start_manual(app, config, std::chrono::seconds(20)); !failed.empty()) {
      std::fprintf(stderr, "%s\n%s\n", failed.c_str(), app.output().c_str());
      return 1;
    }
    const auto names = fanout_names(requests);
    // One request each way first, so a refusal shows as what it is.
    const auto probe = app.script(
        "try { const r = await window.varnoxTest.engine.controlRequest('/proxies/" + names[0] +
            "/delay?url=' + encodeURIComponent('" + kDelayUrl + "') + '&timeout=" + std::to_string(kDelayTimeoutMs) +
            "'); return {status: r.status, text: r.text}; } catch (e) { return {error: String(e)}; }",
        kWindow);
    std::printf("one delay from the page: %s\n", probe.dump().c_str());
    const int idle_threads = threads_of(app.pid());
    std::vector<double> slowest, curl, stall, main_stall, ratio;
    int peak_threads = 0, answered_min = requests;
    for (int run = -1; run < runs; ++run) {  // the first pair warms both up
      std::atomic<bool> sampling{true};
      std::atomic<int> peak{0};
      std::thread sampler([&] {
        while (sampling) {
          peak = std::max(peak.load(), threads_of(app.pid()));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const PageRun page = page_run(app, names);
      sampling = false;
      sampler.join();
      const double c = curl_run(names, install);
      if (run < 0) continue;
      std::printf("%d nodes, %d requests, run %d: page slowest answer %.0f ms (all %.0f ms), curl %.0f ms, ratio %.2f;"
                  " longest stall %.0f ms (main window %.0f ms); backend threads peak %d; %d answered\n",
                  nodes, requests, run + 1, page.slowest_ms, page.wall_ms, c, page.slowest_ms / c, page.stall_ms,
                  page.main_stall_ms, peak.load(), page.answered);
      std::fflush(stdout);
      slowest.push_back(page.slowest_ms);
      curl.push_back(c);
      ratio.push_back(page.slowest_ms / c);
      stall.push_back(page.stall_ms);
      main_stall.push_back(page.main_stall_ms);
      peak_threads = std::max(peak_threads, peak.load());
      answered_min = std::min(answered_min, page.answered);
    }
    std::printf("%d-node group, %d delays at once, median of %d: slowest page answer %.0f ms, curl %.0f ms, ratio %.2f"
                " (goal <= 1.3)\n",
                nodes, requests, runs, median(slowest), median(curl), median(ratio));
    std::printf("  longest main-thread stall: requesting page %.0f ms (worst %.0f), main window %.0f ms (worst %.0f)"
                " (goal <= 50 ms)\n",
                median(stall), *std::max_element(stall.begin(), stall.end()), median(main_stall),
                *std::max_element(main_stall.begin(), main_stall.end()));
    std::printf("  backend threads: %d idle, peak %d during the fan-outs; fewest delays answered in a run: %d of %d\n",
                idle_threads, peak_threads, answered_min, requests);
    std::fflush(stdout);
    scale_delay.push_back(median(slowest));
    varnox::bench::stop_engine(app);
  }
  std::printf("2x scale: slowest answer at 4,000 nodes / 400 delays over 2,000 / 200: %.2f\n", scale_delay[1] / scale_delay[0]);
  app.terminate();
  installed.remove();
  return 0;
}
