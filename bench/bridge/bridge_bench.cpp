// Whole-process benchmarks of the page bridge, each against the minimal
// WebKitGTK program (bench_minimal_webview), printed as ratios:
//   roundtrip  10,000 sequential get_engine_state calls from the page, timed in
//              100 batches of 100 (the page clock is coarse); the median batch mean
//   startup    exec to the first call of the real interface
//   memory     PSS at idle of the main process alone, and of the process with
//              its WebKit processes, on the test page; with the main process's
//              split by kind of mapping and its thread count
//   memory-ui  the same with the real interface
// Given an older varnox executable after the section, the memory sections
// measure it in turn with this build's, in the same rounds and under the same
// load (the load average is printed before and after).
// Five runs of each, side by side, reported as medians. Needs a display and
// runs the real app; start it as
//   xvfb-run -a dbus-run-session bench/bridge/bridge_bench [roundtrip|startup|memory|memory-ui [older-varnox]]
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
#include "../support/minimal_program.hpp"
#include "../support/process_figures.hpp"

namespace fs = std::filesystem;
using varnox::testing::AppOptions;
using varnox::testing::AppProcess;
using varnox::testing::SessionBus;
using varnox::bench::load_average;
using varnox::bench::median;
using varnox::bench::pss_kib;
using varnox::bench::pss_tree_kib;
using varnox::bench::read_line;
using varnox::bench::rollup_kib;
using varnox::bench::start_minimal;

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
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

constexpr auto kIdleSettle = std::chrono::seconds(4);

// The main process's PSS by kind of mapping, in KiB: the executable itself,
// shared libraries, the heap and other anonymous memory (thread stacks,
// allocator arenas), everything else; and its thread count.
std::string pss_split(pid_t pid) {
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  long binary = 0, libraries = 0, heap = 0, anonymous = 0, other = 0;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  long* bucket = &other;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("Pss:", 0) == 0) {
      *bucket += std::stol(line.substr(4));
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    const auto dash = line.find('-');
    if (dash == std::string::npos || dash == 0 || line.find_first_not_of("0123456789abcdef") != dash) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, path);
    if (path == exe) bucket = &binary;
    else if (path == "[heap]") bucket = &heap;
    else if (path.empty() || path == "[stack]" || path.rfind("[anon", 0) == 0) bucket = &anonymous;
    else if (path.find(".so") != std::string::npos) bucket = &libraries;
    else bucket = &other;
  }
  long threads = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++threads;
  std::ostringstream out;
  out << "executable " << binary << ", libraries " << libraries << ", heap " << heap << ", other anonymous "
      << anonymous << ", other " << other << " KiB; " << threads << " threads";
  return out.str();
}

// One build of the app (executable empty: this build's) and its figures.
struct AppUnderTest {
  std::string label;
  std::string executable;
  std::vector<double> main;
  std::vector<double> anon;  // the main process's anonymous PSS
  std::vector<double> tree;
  std::string split;  // of the main process, last run
};

void idle_app_run(const SessionBus& bus, AppUnderTest& app_under_test, bool real_ui, bool keep_split) {
  if (app_under_test.executable.empty()) {
    unsetenv("VARNOX_APP");
  } else {
    setenv("VARNOX_APP", app_under_test.executable.c_str(), 1);
  }
  AppOptions options;
  // The harness runs the passive test page by default.
  if (real_ui) options.env["VARNOX_TEST_MAIN_PAGE"] = "";
  AppProcess app(bus, options);
  app.wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'", "main",
               std::chrono::seconds(60));
  // Past the start-up tasks and the page's first requests.
  std::this_thread::sleep_for(kIdleSettle);
  app_under_test.main.push_back(static_cast<double>(pss_kib(app.pid())));
  app_under_test.anon.push_back(static_cast<double>(rollup_kib(app.pid(), "Pss_Anon:")));
  app_under_test.tree.push_back(static_cast<double>(pss_tree_kib(app.pid())));
  if (keep_split) app_under_test.split = pss_split(app.pid());
}

double number_after(const std::string& text, const std::string& key) {
  auto pos = text.find(key);
  return pos == std::string::npos ? -1 : std::stod(text.substr(pos + key.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Optional: the one section to run (roundtrip, startup, memory, memory-ui),
  // then an older varnox executable to measure beside this build's (memory).
  const std::string only = argc > 1 ? argv[1] : "";
  const char* older = argc > 2 ? argv[2] : nullptr;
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
    // Exec to the page's first call: the real interface, which calls at
    // once (the passive test page makes no call of its own).
    std::vector<double> app_start, base_start;
    AppOptions options;
    options.env["VARNOX_TEST_MAIN_PAGE"] = "";
    for (int i = 0; i < runs; ++i) {
      const double before = wall_ms();
      AppProcess app(bus, options);
      auto first = app.wait_for("window.__VARNOX__ && window.__VARNOX__.firstCallAt");
      app_start.push_back(first.get<double>() - before);
      double started = 0;
      const double at = number_after(run_minimal("startup", bus.address(), &started, nullptr), "first-call-ms ");
      base_start.push_back(at - started);
    }
    const double st_a = median(app_start), st_b = median(base_start);
    std::printf("exec to first page call: app %.0f ms, minimal %.0f ms, ratio %.2f\n", st_a, st_b, st_a / st_b);
  }

  if (wanted("memory") || wanted("memory-ui")) {
    // At idle, side by side in interleaved rounds: each build's main process
    // (and its tree), then the minimal program's, on the test page ("memory")
    // or the real interface ("memory-ui").
    const bool real_ui = only == "memory-ui";
    load_average("at start");
    std::vector<AppUnderTest> apps{{"this build", "", {}, {}, {}}};
    if (older) apps.push_back({std::string("older build ") + older, fs::absolute(older).string(), {}, {}, {}});
    std::vector<double> base_main, base_anon, base_tree;
    std::string base_split;
    // Other programs on the machine that map the same libraries change their
    // share from one moment to the next, so the order turns every round.
    const std::size_t turns = apps.size() + 1;
    for (int i = 0; i < runs; ++i) {
      for (std::size_t k = 0; k < turns; ++k) {
        const std::size_t turn = (k + static_cast<std::size_t>(i)) % turns;
        if (turn < apps.size()) {
          idle_app_run(bus, apps[turn], real_ui, i == runs - 1);
          continue;
        }
        int fd = -1;
        const pid_t pid = start_minimal("idle", bus.address(), &fd);
        read_line(fd);  // its page has been painted
        std::this_thread::sleep_for(kIdleSettle);
        base_main.push_back(static_cast<double>(pss_kib(pid)));
        base_anon.push_back(static_cast<double>(rollup_kib(pid, "Pss_Anon:")));
        base_tree.push_back(static_cast<double>(pss_tree_kib(pid)));
        if (i == runs - 1) base_split = pss_split(pid);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(fd);
      }
    }
    const double b = median(base_main), ab = median(base_anon), tb = median(base_tree);
    std::printf("PSS at idle, %s, median of %d interleaved rounds:\n", real_ui ? "real interface" : "test page", runs);
    std::printf(
        "  minimal program: main process %.0f KiB (anonymous %.0f KiB), process tree %.0f KiB\n"
        "    main process last run: %s\n",
        b, ab, tb, base_split.c_str());
    for (const auto& app : apps) {
      const double a = median(app.main), aa = median(app.anon), ta = median(app.tree);
      std::printf(
          "  %s: main process %.0f KiB (ratio %.2f; anonymous %.0f KiB, ratio %.2f), process tree %.0f KiB (ratio "
          "%.2f)\n",
          app.label.c_str(), a, a / b, aa, aa / ab, ta, ta / tb);
      std::printf("    main process last run: %s\n", app.split.c_str());
    }
    load_average("at the end");
  }
  return 0;
}
