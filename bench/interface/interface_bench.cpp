// Whole-process benchmarks of the real interface, each the median of 5 runs,
// as ratios against the minimal WebKitGTK program (bench_minimal_webview):
//   first paint  exec to the first paint of the home screen ([data-screen="home"]
//                drawn, observed by home_paint_probe.js); the minimal program's
//                page reports its first painted frame the same way ("paint" mode)
//   memory       PSS of the process and its WebKit processes at idle, the app
//                showing its home screen, the minimal program its page
// Each program runs once before the measured runs, so both start warm (the
// app on one profile made by that first run). The app's runs also give its
// start-up profile: the medians, from exec, of the page's milestones.
// Given a second varnox executable (an older build), it runs in turn with
// this build's, on a profile of its own, so both are measured under the same
// load:
//   xvfb-run -a dbus-run-session build/bench/interface/interface_bench [older-varnox]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_process.hpp"
#include "../support/process_figures.hpp"
#include "../support/minimal_program.hpp"

namespace fs = std::filesystem;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;
using varnox::bench::load_average;
using varnox::bench::median;
using varnox::bench::read_line;
using varnox::bench::start_minimal;
using varnox::bench::pss_tree_kib;

namespace {

constexpr int kRuns = 5;
constexpr auto kIdleSettle = std::chrono::seconds(4);

// Each process's share in the last measured run of the minimal program.
std::string minimal_parts;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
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

// Exec to the minimal page's navigation start and to its first painted
// frame, in ms.
struct MinimalRun {
  double navigation_ms, first_paint_ms;
};
MinimalRun minimal_paint_run(const std::string& bus) {
  int fd = -1;
  const double before = wall_ms();
  const pid_t pid = start_minimal("paint", bus, &fd);
  const std::string out = read_all(fd);
  waitpid(pid, nullptr, 0);
  return {number_after(out, "navigation-ms ") - before, number_after(out, "first-call-ms ") - before};
}

// PSS of the minimal program's tree once its page has been painted and it
// has idled as long as the app does (on a loaded machine the page can take
// seconds to appear, so a fixed wait from the start would measure too early).
double minimal_idle_pss(const std::string& bus) {
  int fd = -1;
  const pid_t pid = start_minimal("idle", bus, &fd);
  read_line(fd);
  std::this_thread::sleep_for(kIdleSettle);
  minimal_parts.clear();
  const auto pss = static_cast<double>(pss_tree_kib(pid, &minimal_parts));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fd);
  return pss;
}

// The page's milestones that the probe notes, in the order they happen.
constexpr std::pair<const char*, const char*> kMilestones[] = {
    {"navigationAt", "navigation start (web process up, page requested)"},
    {"documentRequestedAt", "index.html requested"},
    {"documentAnsweredAt", "index.html answered (its first bytes)"},
    {"documentReceivedAt", "index.html received"},
    {"documentParsedAt", "index.html parsed"},
    {"scriptsReceivedAt", "scripts received"},
    {"entryStartAt", "entry module running (its imports evaluated)"},
    {"firstRenderAt", "first element in #root (rendered, or drawn from the page)"},
    {"homeInDocumentAt", "home screen in the document"},
    {"firstContentfulPaintAt", "first contentful paint (as the engine reports it)"},
    {"homePaintedAt", "home screen painted"},
    {"interactiveAt", "interface live (first frame hydrated, or rendered)"},
};

struct AppRun {
  double first_paint_ms = 0;
  double pss_kib = 0;
  std::map<std::string, double> milestones_ms;  // from exec
};

// One build of the app: its executable (empty: this build's), its profile,
// its runs.
struct AppUnderTest {
  std::string label;
  std::string executable;
  fs::path home;
  std::vector<AppRun> runs;
  std::string parts;  // each process's share in the last measured run
};

AppRun app_run(const SessionBus& bus, AppUnderTest& app_under_test, bool measure_memory) {
  if (app_under_test.executable.empty()) {
    unsetenv("VARNOX_APP");
  } else {
    setenv("VARNOX_APP", app_under_test.executable.c_str(), 1);
  }
  AppOptions options;
  options.home = app_under_test.home;
  options.env["VARNOX_TEST_PAGE_SCRIPT"] = PROBE_SCRIPT;
  // The harness runs the passive test page by default; this measures the interface.
  options.env["VARNOX_TEST_MAIN_PAGE"] = "";
  const double before = wall_ms();
  AppProcess app(bus, options);
  app.wait_for("window.__VARNOX_PROBE__ && window.__VARNOX_PROBE__.homePaintedAt", "main", std::chrono::seconds(60));
  app.wait_for("window.__VARNOX_PROBE__.interactiveAt", "main", std::chrono::seconds(60));
  const auto probe = app.script("return window.__VARNOX_PROBE__;");
  AppRun run;
  run.first_paint_ms = probe.at("homePaintedAt").get<double>() - before;
  for (const auto& [key, label] : kMilestones)
    if (probe.contains(key) && probe[key].is_number()) run.milestones_ms[key] = probe[key].get<double>() - before;
  if (measure_memory) {
    std::this_thread::sleep_for(kIdleSettle);
    app_under_test.parts.clear();
    run.pss_kib = static_cast<double>(pss_tree_kib(app.pid(), &app_under_test.parts));
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  load_average("at start");
  SessionBus bus;
  std::vector<AppUnderTest> apps{{"this build", "", {}, {}, {}}};
  if (argc > 1) apps.push_back({std::string("older build ") + argv[1], fs::absolute(argv[1]).string(), {}, {}, {}});
  for (auto& app : apps) {
    char pattern[] = "/tmp/varnox-bench-home-XXXXXX";
    app.home = mkdtemp(pattern);
  }

  // Warm-up: the profiles, the toolkit's and WebKit's caches.
  for (auto& app : apps) app_run(bus, app, false);
  minimal_paint_run(bus.address());

  // Each round starts with the next of the programs, so that none always
  // runs in the slot after another's exit (a build compared in a fixed second
  // place measured up to a third slower than the same binary in the first).
  std::vector<double> base_navigation, base_paint, base_pss;
  const std::size_t programs = apps.size() + 1;  // the apps, then the minimal program
  for (int i = 0; i < kRuns; ++i) {
    for (std::size_t k = 0; k < programs; ++k) {
      const std::size_t which = (static_cast<std::size_t>(i) + k) % programs;
      if (which < apps.size()) {
        apps[which].runs.push_back(app_run(bus, apps[which], true));
      } else {
        const MinimalRun minimal = minimal_paint_run(bus.address());
        base_navigation.push_back(minimal.navigation_ms);
        base_paint.push_back(minimal.first_paint_ms);
        base_pss.push_back(minimal_idle_pss(bus.address()));
      }
    }
  }
  for (auto& app : apps) fs::remove_all(app.home);

  const double p_b = median(base_paint), m_b = median(base_pss);
  std::printf("minimal program (median of %d): navigation start %.0f ms, first paint %.0f ms, PSS at idle %.0f KiB\n"
              "  last run: %s\n",
              kRuns, median(base_navigation), p_b, m_b, minimal_parts.c_str());
  for (const auto& app : apps) {
    std::vector<double> paint, pss;
    for (const auto& run : app.runs) {
      paint.push_back(run.first_paint_ms);
      pss.push_back(run.pss_kib);
    }
    const double p_a = median(paint), m_a = median(pss);
    std::printf("%s:\n", app.label.c_str());
    std::printf("  exec to first paint of the home screen (median of %d): app %.0f ms, minimal %.0f ms, ratio %.2f\n",
                kRuns, p_a, p_b, p_a / p_b);
    std::printf("  PSS at idle, process tree (median of %d): app %.0f KiB, minimal %.0f KiB, ratio %.2f\n", kRuns, m_a,
                m_b, m_a / m_b);
    std::printf("  last run: %s\n  start-up profile, median ms from exec:\n", app.parts.c_str());
    for (const auto& [key, label] : kMilestones) {
      std::vector<double> at;
      for (const auto& run : app.runs)
        if (auto it = run.milestones_ms.find(key); it != run.milestones_ms.end()) at.push_back(it->second);
      if (!at.empty()) std::printf("    %6.0f  %s\n", median(at), label);
    }
  }
  load_average("at the end");
  return 0;
}
