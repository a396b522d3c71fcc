// Whole-process benchmark of the main window's tray, printed with its goals:
//   idle CPU   CPU time of the app and its WebKit processes at idle, the main
//              window showing the real interface, with the tray's 500 ms
//              is_running poll running against the same app with that poll
//              alone stopped (tray_poll_probe.js pauses that one interval
//              timer; the home screen's own checks go on); the median of
//              alternating windows of the given length; goal: at most 1.2x.
//              Beside it, each thread group's CPU time and times scheduled
//              per window, polling and not, to show where the poll's cost goes
//   menu PSS   PSS of the process tree after 1,000 menu rebuilds against after
//              10 (built and set on the tray as the poll does); goal: flat
//              within 5 %, with each process's share; and the tree's PSS
//              20 s later, once freed memory has been handed back
// Needs a display; start it as
//   xvfb-run -a dbus-run-session bench/tray/tray_bench [seconds [repeats [visible]]]
// By default the app starts silent (the window hidden, the tray alone in
// view, as after an autostart); "visible" shows the window.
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
#include "thread_figures.hpp"

namespace fs = std::filesystem;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;
using varnox::bench::cpu_ticks;
using varnox::bench::load_average;
using varnox::bench::median;
using varnox::bench::pss_tree_kib;

namespace {

// The tree's CPU time over one window; its threads' share is added to `threads`.
double cpu_seconds_over(AppProcess& app, int seconds, const char* what, varnox::bench::ThreadTable& threads) {
  // Announced, so that a profiler can be attached to the window by hand.
  std::printf("window %s: %d s from now\n", what, seconds);
  std::fflush(stdout);
  const auto threads_before = varnox::bench::thread_readings(app.pid());
  const long before = cpu_ticks(app.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long after = cpu_ticks(app.pid());
  varnox::bench::add_to(threads, varnox::bench::difference(varnox::bench::thread_readings(app.pid()), threads_before));
  return double(after - before) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool visible = argc > 3 && std::string(argv[3]) == "visible";
  load_average("at start");
  SessionBus bus;
  AppOptions options;
  if (!visible) options.args.push_back("--silent");
  options.env["GSETTINGS_BACKEND"] = "memory";
  // The real interface in the main window (the harness shows the passive test
  // page by default), with the probe that can stop the tray's poll.
  options.env["VARNOX_TEST_MAIN_PAGE"] = "";
  options.env["VARNOX_TEST_PAGE_SCRIPT"] = TRAY_POLL_PROBE;
  AppProcess app(bus, options);
  app.wait_for("document.readyState === 'complete' && window.__VARNOX_TRAY_POLL__.count() > 0", "main",
               std::chrono::seconds(60));
  const int polls = app.script("return window.__VARNOX_TRAY_POLL__.count();").get<int>();
  if (polls != 1) {
    std::fprintf(stderr, "expected the tray's one poll timer, found %d\n", polls);
    return 1;
  }
  // Settle after start-up: on a loaded machine a first window begun sooner
  // still held the start-up's tail (JIT, collections), half again the later ones.
  std::this_thread::sleep_for(std::chrono::seconds(20));

  std::vector<double> with_poll, without_poll;
  varnox::bench::ThreadTable threads_on, threads_off;
  for (int i = 0; i < repeats; ++i) {
    with_poll.push_back(cpu_seconds_over(app, seconds, "polling", threads_on));
    app.script("window.__VARNOX_TRAY_POLL__.pause(); return true;");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    without_poll.push_back(cpu_seconds_over(app, seconds, "polling off", threads_off));
    app.script("window.__VARNOX_TRAY_POLL__.resume(); return true;");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const double on = median(with_poll), off = median(without_poll);
  std::printf("idle CPU over %d s, window %s, median of %d: polling %.2f s, polling off %.2f s, ratio %.2f (goal <= 1.20)\n",
              seconds, visible ? "shown" : "hidden", repeats, on, off, off > 0 ? on / off : 0.0);
  std::printf("  each window, polling:");
  for (double v : with_poll) std::printf(" %.2f", v);
  std::printf("\n  each window, polling off:");
  for (double v : without_poll) std::printf(" %.2f", v);
  std::printf("\n");
  varnox::bench::print_side_by_side(threads_on, threads_off, repeats);
  load_average("after the CPU windows");

  // Menu rebuilds from a page of their own, set on the one tray (a second
  // page's TrayMenu reuses the main window's icon, as after a reload).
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
  std::string parts_10, parts_1000;
  const long after_10 = pss_tree_kib(app.pid(), &parts_10);
  rebuild(990);
  const long after_1000 = pss_tree_kib(app.pid(), &parts_1000);
  std::printf("PSS after 10 rebuilds %ld KiB, after 1000 %ld KiB, change %+.1f %% (goal within 5 %%)\n", after_10, after_1000,
              100.0 * double(after_1000 - after_10) / double(after_10));
  std::printf("  after 10: %s\n  after 1000: %s\n", parts_10.c_str(), parts_1000.c_str());
  // Again once the allocators have had time to hand freed pages back (WebKit's
  // scavenger returns them a while after they are freed): what stays is the
  // idle footprint, which allocator tuning must not raise.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::string parts_idle;
  const long idle = pss_tree_kib(app.pid(), &parts_idle);
  std::printf("PSS 20 s later, idle, %ld KiB, change from after 10 rebuilds %+.1f %%\n  idle: %s\n", idle,
              100.0 * double(idle - after_10) / double(after_10), parts_idle.c_str());
  load_average("at the end");
  return 0;
}
