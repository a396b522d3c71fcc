// Idle cost of a large node group: the real app, connected (ManualProxy) to
// the stand-in core serving a group of N nodes, its main window shown on the
// home screen, nobody touching it. Measures the CPU time of the app's
// process tree (the app, its WebKit processes, the core) over a quiet
// interval, for 10 nodes and for 10,000 nodes in interleaved runs in one app,
// and reports the medians and their ratio (goal: 10,000 nodes at most 1.5x
// the 10-node figure), with the share of each kind of process, so that a
// cost that grows with the group shows where it lies.
//   xvfb-run -a bench/idle_nodes/idle_nodes_bench [runs=5] [seconds=20] [large=10000]
// VARNOX_APP names another build's executable to compare.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"
#include "../support/process_figures.hpp"
#include "../support/stand_in_core.hpp"
#include "testlib/http_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;
using varnox::bench::core_config;
using varnox::bench::median;
using varnox::bench::process_tree;
using varnox::bench::StandInInstall;
using varnox::bench::stat_fields;
using varnox::bench::write_file;

namespace {

constexpr const char* kSecret = "bench-idle-secret";
constexpr long kTicksPerSecond = 100;  // USER_HZ on Linux x86-64

std::string node_name(int i) { return "node-" + std::to_string(i); }

std::vector<std::string> group(int nodes) {
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) names.push_back(node_name(i));
  return names;
}

// The kind of a process of the tree, from its command name.
std::string kind_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  if (comm.rfind("WebKitWeb", 0) == 0) return "web";
  if (comm.rfind("WebKitNet", 0) == 0) return "network";
  if (comm == "sing-box") return "core";
  return "app";
}

// CPU ticks of the tree, by kind of process.
std::map<std::string, long> ticks_by_kind(pid_t root) {
  std::map<std::string, long> out;
  for (pid_t pid : process_tree(root)) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 12) out[kind_of(pid)] += std::stol(fields[11]) + std::stol(fields[12]);
  }
  return out;
}

struct Sample {
  double tree = 0;  // % of one core
  std::map<std::string, double> parts;
};

Sample measure(pid_t root, int seconds) {
  const auto before = ticks_by_kind(root);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = ticks_by_kind(root);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  Sample s;
  for (const auto& [kind, ticks] : after) {
    const auto was = before.find(kind);
    const long used = ticks - (was == before.end() ? 0 : was->second);
    const double percent = 100.0 * static_cast<double>(used) / kTicksPerSecond / wall;
    s.parts[kind] = percent;
    s.tree += percent;
  }
  return s;
}

std::string parts_text(const std::map<std::string, std::vector<double>>& parts) {
  std::string text;
  for (const auto& [kind, values] : parts) {
    char piece[64];
    std::snprintf(piece, sizeof piece, "%s%s %.1f%%", text.empty() ? "" : ", ", kind.c_str(), median(values));
    text += piece;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int large = argc > 3 ? std::max(11, std::atoi(argv[3])) : 10000;
  const char* app_path = std::getenv("VARNOX_APP");
  const StandInInstall installed("idle", app_path && *app_path ? fs::path(app_path) : AppProcess::executable());
  const fs::path &install = installed.install, &home = installed.home;
  // The reachability check goes through the mixed port that the settings name.
  const int port = 27000 + ::getpid() % 1000;
  write_file(installed.settings(),
             json{{"clash_api_secret_key", kSecret}, {"proxy_mode_key", "manual"}, {"proxy_port_key", port}}.dump());
  // Every outside address on loopback; the delay probes and the reachability
  // check are answered by a server of the run, so that the latencies show as
  // for a user (the latency gate opens).
  varnox::testlib::HttpServer probe_server([](const varnox::testlib::HttpRequest&) {
    varnox::testlib::HttpReply reply;
    reply.status = 204;
    reply.reason = "No Content";
    return reply;
  });
  const std::string probe = probe_server.url("/generate_204"), nowhere = "http://127.0.0.1:9";
  write_file(install / "endpoints.json",
             json{{"dns_servers", {"127.0.0.1"}}, {"dns_probe_name", "probe.invalid"},
                  {"dns_fallback_server", "127.0.0.1"},
                  {"allowlist_remote_url", nowhere + "/allowlist.txt"}, {"accelerator_base_url", nowhere + "/accelerator"},
                  {"captive_check_url", nowhere + "/connecttest.txt"}, {"captive_redirect_endpoint", nowhere + "/captive"},
                  {"reachability_check_url", probe}, {"updater_endpoints", {nowhere + "/latest"}},
                  {"startup_report_url", nowhere + "/report"}, {"template_base_url", "https://127.0.0.1:9/conf-template"},
                  {"ruleset_base_url", "https://127.0.0.1:9"}, {"urltest_url", probe}, {"delay_test_url", probe},
                  {"official_website_url", "https://127.0.0.1:9"}}
                 .dump());
  const fs::path config = installed.config();

  SessionBus bus;
  AppOptions options;
  options.home = home;
  options.env["VARNOX_TEST_MAIN_PAGE"] = "";  // the interface in the main window
  options.env["VARNOX_ENDPOINTS_FILE"] = (install / "endpoints.json").string();
  AppProcess app(bus, options);
  app.wait_for("location.protocol === 'varnox:' && document.querySelector('[data-testid=\"home-screen\"]') !== null", "main",
               std::chrono::seconds(60));

  std::map<int, std::vector<double>> tree;
  std::map<int, std::map<std::string, std::vector<double>>> parts;
  for (int run = -1; run < runs; ++run) {  // the first pair warms up
    for (const int nodes : {10, large}) {
      write_file(config, core_config(port, kSecret, group(nodes)).dump());
      if (const auto failed = varnox::bench::start_manual(app, config, std::chrono::seconds(30)); !failed.empty()) {
        std::fprintf(stderr, "%s\n%s\n", failed.c_str(), app.output().c_str());
        return 1;
      }
      // The home screen shows the group's selected node, then settles (the
      // latency gate opens, the first delays come).
      app.wait_for("document.querySelector('[data-testid=\"home-screen\"]')?.textContent.includes('node-0')", "main",
                   std::chrono::seconds(60));
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (std::getenv("IDLE_NODES_DIAG") != nullptr) {
        // What the screen shows while measured, and what animates on it.
        const auto seen = app.script(
            "return {text: document.querySelector('[data-testid=\"home-screen\"]')?.innerText.replace(/\\s+/g, ' '),"
            " animations: document.getAnimations().map((a) => a.animationName ?? a.constructor.name)};");
        std::printf("  %d nodes, shown: %s; ping_google %s\n", nodes, seen.dump().c_str(), app.invoke("ping_google").dump().c_str());
      }
      const Sample s = measure(app.pid(), seconds);
      if (run >= 0) {
        std::printf("run %d, %d nodes: tree %.1f%% of a core (", run + 1, nodes, s.tree);
        bool first = true;
        for (const auto& [kind, percent] : s.parts) {
          std::printf("%s%s %.1f%%", first ? "" : ", ", kind.c_str(), percent);
          first = false;
          parts[nodes][kind].push_back(percent);
        }
        std::printf(")\n");
        std::fflush(stdout);
        tree[nodes].push_back(s.tree);
      }
      varnox::bench::stop_engine(app);
    }
  }
  const double small_cpu = median(tree[10]), large_cpu = median(tree[large]);
  std::printf("connected and idle, window shown, median of %d runs of %d s:\n", runs, seconds);
  std::printf("  10 nodes: tree %.1f%% of a core (%s)\n", small_cpu, parts_text(parts[10]).c_str());
  std::printf("  %d nodes: tree %.1f%% of a core (%s)\n", large, large_cpu, parts_text(parts[large]).c_str());
  std::printf("  ratio %.2f (goal <= 1.5)\n", large_cpu / small_cpu);
  app.terminate();
  installed.remove();
  return 0;
}
