// Whole-process benchmarks of the real interface, each the median of 5 runs,
// as ratios against the minimal WebKitGTK program (bench_minimal_webview):
//   first paint  exec to the first paint of the home screen ([data-screen="home"]
//                drawn, observed by home_paint_probe.js); the minimal program's
//                page reports its first painted frame the same way ("paint" mode)
//   memory       PSS of the process and its WebKit processes at idle, the app
//                showing its home screen, the minimal program its page
// Each program runs once before the measured runs, so both start warm (the
// app on one profile made by that first run).
//   xvfb-run -a dbus-run-session build/bench/interface/interface_bench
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
#include "../support/process_figures.hpp"

namespace fs = std::filesystem;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;
using varnox::bench::median;
using varnox::bench::pss_tree_kib;

namespace {

constexpr int kRuns = 5;
constexpr auto kIdleSettle = std::chrono::seconds(4);

// Each process's share in the last measured run of each program.
std::string app_parts, minimal_parts;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts the minimal program in `mode` with its standard output on a pipe.
pid_t start_minimal(const std::string& mode, const std::string& bus, int* out_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // The same WebKit and toolkit settings as the app gets from the harness.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    const std::string exe = (fs::path(VARNOX_BINARY_DIR) / "bench/bridge/bench_minimal_webview").string();
    execl(exe.c_str(), exe.c_str(), mode.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

double number_after(const std::string& text, const std::string& key) {
  auto pos = text.find(key);
  return pos == std::string::npos ? -1 : std::stod(text.substr(pos + key.size()));
}

// Exec to the minimal page's first painted frame, in ms.
double minimal_first_paint(const std::string& bus) {
  int fd = -1;
  const double before = wall_ms();
  const pid_t pid = start_minimal("paint", bus, &fd);
  const std::string out = read_all(fd);
  waitpid(pid, nullptr, 0);
  return number_after(out, "first-call-ms ") - before;
}

double minimal_idle_pss(const std::string& bus) {
  int fd = -1;
  const pid_t pid = start_minimal("idle", bus, &fd);
  std::this_thread::sleep_for(kIdleSettle);
  minimal_parts.clear();
  const auto pss = static_cast<double>(pss_tree_kib(pid, &minimal_parts));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fd);
  return pss;
}

struct AppRun {
  double first_paint_ms;
  double pss_kib;
};

AppRun app_run(const SessionBus& bus, const fs::path& home, bool measure_memory) {
  AppOptions options;
  options.home = home;
  options.env["VARNOX_TEST_PAGE_SCRIPT"] = PROBE_SCRIPT;
  // The harness runs the passive test page by default; this measures the interface.
  options.env["VARNOX_TEST_MAIN_PAGE"] = "";
  const double before = wall_ms();
  AppProcess app(bus, options);
  const double painted = app.wait_for("window.__VARNOX_PROBE__ && window.__VARNOX_PROBE__.homePaintedAt", "main",
                                      std::chrono::seconds(60))
                             .get<double>();
  AppRun run{painted - before, 0};
  if (measure_memory) {
    std::this_thread::sleep_for(kIdleSettle);
    app_parts.clear();
    run.pss_kib = static_cast<double>(pss_tree_kib(app.pid(), &app_parts));
  }
  return run;
}

}  // namespace

int main() {
  SessionBus bus;
  char pattern[] = "/tmp/varnox-bench-home-XXXXXX";
  const fs::path home = mkdtemp(pattern);

  // Warm-up: the profile, the toolkit's and WebKit's caches.
  app_run(bus, home, false);
  minimal_first_paint(bus.address());

  std::vector<double> app_paint, base_paint, app_pss, base_pss;
  for (int i = 0; i < kRuns; ++i) {
    const AppRun run = app_run(bus, home, true);
    app_paint.push_back(run.first_paint_ms);
    app_pss.push_back(run.pss_kib);
    base_paint.push_back(minimal_first_paint(bus.address()));
    base_pss.push_back(minimal_idle_pss(bus.address()));
  }
  fs::remove_all(home);

  const double p_a = median(app_paint), p_b = median(base_paint);
  const double m_a = median(app_pss), m_b = median(base_pss);
  std::printf("exec to first paint of the home screen (median of %d): app %.0f ms, minimal %.0f ms, ratio %.2f\n",
              kRuns, p_a, p_b, p_a / p_b);
  std::printf("PSS at idle, process tree (median of %d): app %.0f KiB, minimal %.0f KiB, ratio %.2f\n", kRuns, m_a,
              m_b, m_a / m_b);
  std::printf("  last run, app: %s\n  last run, minimal: %s\n", app_parts.c_str(), minimal_parts.c_str());
  return 0;
}
