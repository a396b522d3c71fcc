// Whole-process benchmark of the main window's tray, printed with its goals:
//   idle CPU   CPU time of the app and its WebKit processes over 60 s at idle
//              with the tray's 500 ms is_running poll, against the same app
//              after the main page's timers were cleared (polling off);
//              goal: at most 1.2x
//   menu PSS   PSS of the process tree after 1,000 menu rebuilds against after
//              10 (built and set on the tray as the poll does); goal: flat
//              within 5 %
// Needs a display; start it as  xvfb-run -a bench/tray/tray_bench [seconds]
#include <unistd.h>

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
using varnox::bench::cpu_ticks;
using varnox::bench::pss_tree_kib;

namespace {

double cpu_seconds_over(AppProcess& app, int seconds) {
  const long before = cpu_ticks(app.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return double(cpu_ticks(app.pid()) - before) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  SessionBus bus;
  AppProcess app(bus, AppOptions{{}, {"--silent"}, {{"GSETTINGS_BACKEND", "memory"}}});
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'");
  std::this_thread::sleep_for(std::chrono::seconds(5));  // settle after start-up

  const double with_poll = cpu_seconds_over(app, seconds);
  // Polling off: the main page's interval timers (the tray poll) are cleared.
  app.script("const last = setInterval(() => {}, 1e9); for (let id = 1; id <= last; id++) clearInterval(id); return true;");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double without_poll = cpu_seconds_over(app, seconds);
  std::printf("idle CPU over %d s: polling %.2f s, polling off %.2f s, ratio %.2f (goal <= 1.20)\n", seconds, with_poll,
              without_poll, without_poll > 0 ? with_poll / without_poll : 0.0);

  // Menu rebuilds in a page of their own, on a tray of their own.
  app.op({{"op", "create"}, {"window", "sing-box-log"}, {"url", "test.html"}});
  app.wait_for("window.varnoxTest !== undefined && document.getElementById('status').textContent === 'ready'", "sing-box-log");
  app.script("window.__tray = new varnoxTest.tray.TrayMenu({hasSubscriptions: async () => true});"
             "await window.__tray.setup(); window.__tray.stopPolling(); return true;",
             "sing-box-log");
  auto rebuild = [&](int count) {
    app.script("for (let i = 0; i < " + std::to_string(count) + "; i++) await window.__tray.rebuild(); return true;",
               "sing-box-log", std::chrono::minutes(10));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  };
  rebuild(10);
  const long after_10 = pss_tree_kib(app.pid());
  rebuild(990);
  const long after_1000 = pss_tree_kib(app.pid());
  std::printf("PSS after 10 rebuilds %ld KiB, after 1000 %ld KiB, change %+.1f %% (goal within 5 %%)\n", after_10, after_1000,
              100.0 * double(after_1000 - after_10) / double(after_10));
  return 0;
}
