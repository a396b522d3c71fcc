// Whole-process benchmarks of the page bridge, each against the minimal
// WebKitGTK program (bench_minimal_webview), printed as ratios:
//   roundtrip  10,000 sequential get_engine_state calls from the page, timed in
//              100 batches of 100 (the page clock is coarse); the median batch mean
//   startup    exec to the page's first call
//   memory     PSS at idle of the main process alone, and of the process with
//              its WebKit processes
// Five runs of each, side by side, reported as medians. Needs a display and
// runs the real app; start it as
//   xvfb-run -a dbus-run-session bench/bridge/bridge_bench [roundtrip|startup|memory]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_process.hpp"

namespace fs = std::filesystem;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// PSS in KiB of one process.
long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long total = 0;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
  }
  return total;
}

// PSS in KiB of a process and every descendant.
long pss_tree_kib(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  long total = 0;
  for (pid_t pid : tree) total += pss_kib(pid);
  return total;
}

struct Baseline {
  pid_t pid = -1;
  std::string output;
};

// Runs the minimal program in `mode`; returns what it printed (waits unless idle).
std::string run_minimal(const std::string& mode, const std::string& bus, double* started_ms, pid_t* keep_pid) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  *started_ms = wall_ms();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    const std::string exe = (fs::path(VARNOX_BINARY_DIR) / "bench/bridge/bench_minimal_webview").string();
    execl(exe.c_str(), exe.c_str(), mode.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  if (keep_pid) {
    *keep_pid = pid;
    close(fds[0]);
    return {};
  }
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

double number_after(const std::string& text, const std::string& key) {
  auto pos = text.find(key);
  return pos == std::string::npos ? -1 : std::stod(text.substr(pos + key.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Optional: the one section to run (roundtrip, startup, memory).
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](const char* section) { return only.empty() || only == section; };
  SessionBus bus;
  const int runs = 5;

  if (wanted("roundtrip")) {
    std::vector<double> app_rt, base_rt;
    for (int i = 0; i < runs; ++i) {
      AppProcess app(bus);
      app.wait_for("document.readyState === 'complete'");
      auto median_us = app.script(R"(
        const h = window.webkit.messageHandlers.varnox;
        const samples = new Float64Array(100);
        for (let b = 0; b < samples.length; b++) {
          const t = performance.now();
          for (let i = 0; i < 100; i++) JSON.parse(await h.postMessage({cmd: 'get_engine_state', args: {}}));
          samples[b] = (performance.now() - t) / 100;
        }
        samples.sort();
        return samples[samples.length >> 1] * 1000;)",
                                  "main", std::chrono::minutes(5));
      app_rt.push_back(median_us.get<double>());
      double started = 0;
      base_rt.push_back(number_after(run_minimal("roundtrip", bus.address(), &started, nullptr), "median-us "));
    }
    const double rt_a = median(app_rt), rt_b = median(base_rt);
    std::printf("bridge round trip (10,000 calls, median of 100 batch means): app %.1f us, minimal %.1f us, ratio %.2f\n",
                rt_a, rt_b, rt_a / rt_b);
  }

  if (wanted("startup")) {
    // Exec to the page's first call.
    std::vector<double> app_start, base_start;
    for (int i = 0; i < runs; ++i) {
      const double before = wall_ms();
      AppProcess app(bus);
      auto first = app.wait_for("window.__VARNOX__ && window.__VARNOX__.firstCallAt");
      app_start.push_back(first.get<double>() - before);
      double started = 0;
      const double at = number_after(run_minimal("startup", bus.address(), &started, nullptr), "first-call-ms ");
      base_start.push_back(at - started);
    }
    const double st_a = median(app_start), st_b = median(base_start);
    std::printf("exec to first page call: app %.0f ms, minimal %.0f ms, ratio %.2f\n", st_a, st_b, st_a / st_b);
  }

  if (wanted("memory")) {
    // At idle, side by side: the main process alone and the whole tree.
    std::vector<double> app_main, base_main, app_tree, base_tree;
    for (int i = 0; i < runs; ++i) {
      AppProcess app(bus);
      app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
      std::this_thread::sleep_for(std::chrono::seconds(3));
      app_main.push_back(static_cast<double>(pss_kib(app.pid())));
      app_tree.push_back(static_cast<double>(pss_tree_kib(app.pid())));
      double started = 0;
      pid_t pid = -1;
      run_minimal("idle", bus.address(), &started, &pid);
      std::this_thread::sleep_for(std::chrono::seconds(4));
      base_main.push_back(static_cast<double>(pss_kib(pid)));
      base_tree.push_back(static_cast<double>(pss_tree_kib(pid)));
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    const double a = median(app_main), b = median(base_main), ta = median(app_tree), tb = median(base_tree);
    std::printf("PSS at idle (main process): app %.0f KiB, minimal %.0f KiB, ratio %.2f\n", a, b, a / b);
    std::printf("PSS at idle (process tree): app %.0f KiB, minimal %.0f KiB, ratio %.2f\n", ta, tb, ta / tb);
  }
  return 0;
}
