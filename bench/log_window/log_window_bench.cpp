// Whole-process benchmark of the log window with the stand-in core started by
// the real app in ManualProxy.
//
// Throughput (default): the core pushes 100,000 log lines (1,000 lines 100
// times; "large-config": 100,000 distinct lines, which makes config.json
// about 10 MB), 100 to a chunk, as fast as the reader takes them, into every
// /logs stream. Interleaved runs:
//   log window  opened fresh each run; from the reply to its /logs request
//               until all 100,000 lines were read and the last one is shown
//               in the list; the longest main-thread stall in between, from
//               a heartbeat in the page (log_window_probe.js)
//   bare page   a page that reads the same stream and only counts lines, from
//               the reply to the end mark
//   ingestion ratio goal <= 1.5, longest stall goal <= 50 ms (medians of the runs)
//   (VARNOX_BENCH_DETAIL=1 also prints, for the longest stalls, the timer
//   callbacks, list updates and frames that fell inside them, and how long
//   reading every line took against showing the end after it, and the CPU
//   time of each process and thread of the app's tree over each run.)
//   CPU time    of the app's process tree (web and network processes, the
//               core) over each run: the work done, which a loaded machine
//               stretches far less than the times and stalls; and of the
//               log window's page thread alone (the web process's main
//               thread, where scripts, layout and painting run and where
//               the stalls happen)
//
// Steady ("steady [seconds]", 60 by default): the cost of a line while the
// core logs at its usual pace. The real core's lines (realcore_lines.json:
// sing-box 1.14.1 in manual mode with one shadowsocks node, a request every
// 200 ms and a 1 MiB download every 10 s through the mixed port) at 25 a
// second into a full list (10,000 lines pushed first), the main window open
// beside it. The log window, then a bare page (bare_list.js: the same stream
// appended to a plain virtual list, drawn once per frame with new lines),
// each in a web process of its own; the figure is that process's CPU time per
// second of wall time, and the ratio of the two.
//   goal        log window <= 2x the bare page, and a few percent of a core
//   figures     (30 s each, compositing off, a shared 8-core machine at a
//               load average of 16-27, which stretches every figure)
//               before the rows kept their elements and trickles were
//               batched: log window 32.5 % of a core, bare page 20.7 %,
//               ratio 1.57; after: log window 12.3 %, bare page 20.1 %,
//               ratio 0.61. The floor: each update of the list lays out and
//               paints its view again (about 8 ms of the page thread here,
//               in the bare page as in the window), so the share is the
//               updates per second times that; the window updates at most
//               ten times a second.
//
// Memory ("soak [minutes]"): 200 lines/s without end into an open log window;
// the PSS of the app's process tree at 1, 5 and 10 minutes (goal: flat once
// the list is full).
// The test harness turns WebKit's compositing off, so that every page paints
// on its web process's main thread; the product runs with it on, painting off
// that thread. VARNOX_BENCH_COMPOSITING=1 runs both pages with it on
// ("cpu": on, with the layers painted on the CPU rather than through GL).
//   xvfb-run -a bench/log_window/log_window_bench [runs]
//   xvfb-run -a bench/log_window/log_window_bench large-config [runs]
//   xvfb-run -a bench/log_window/log_window_bench steady [seconds]
//   xvfb-run -a bench/log_window/log_window_bench soak [minutes]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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
using varnox::bench::median;
using varnox::bench::process_tree;
using varnox::bench::pss_tree_kib;
using varnox::bench::stat_fields;
using varnox::bench::write_file;

namespace {

constexpr const char* kSecret = "bench-log-secret";
constexpr const char* kLogWindow = "sing-box-log";
constexpr const char* kBareWindow = "bench-bare";
constexpr int kLines = 100000;

// Lines as the core writes them: an id, a duration, an inbound and a peer.
json log_lines(int count, bool end_mark) {
  json lines = json::array();
  for (int i = 0; i < count; ++i) {
    lines.push_back("[" + std::to_string(1000000 + i) + " " + std::to_string(i % 97) +
                    "ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:" + std::to_string(20000 + i % 40000) +
                    " to s" + std::to_string(i % 500) + ".example.test:443" +
                    (end_mark && i == count - 1 ? " END-OF-LOG-BENCH" : ""));
  }
  return lines;
}

// CPU ticks of each process of the app's tree.
std::map<pid_t, long> cpu_by_process(pid_t root) {
  std::map<pid_t, long> ticks;
  for (pid_t pid : process_tree(root)) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 12) ticks[pid] = std::stol(fields[11]) + std::stol(fields[12]);
  }
  return ticks;
}

// CPU seconds the app's processes spent since `before`; a process that ended
// in between (the web process of a closed window) counts for nothing.
double cpu_since(pid_t root, const std::map<pid_t, long>& before) {
  long ticks = 0;
  for (const auto& [pid, now] : cpu_by_process(root)) {
    const auto was = before.find(pid);
    ticks += now - (was == before.end() ? 0 : was->second);
  }
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// Milliseconds, the longest stall, the CPU seconds of the app's processes and
// of the page thread (the bare page's shares its process with other pages: 0).
struct Run {
  double ms, stall, cpu, page_cpu;
};

// CPU ticks a thread has used (0 once it is gone).
long thread_ticks(pid_t pid, pid_t tid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

// The same in seconds.
double thread_cpu(pid_t pid, pid_t tid) { return double(thread_ticks(pid, tid)) / double(sysconf(_SC_CLK_TCK)); }

// Whether the per-run detail is asked for.
bool detail() { return std::getenv("VARNOX_BENCH_DETAIL") != nullptr; }

// CPU ticks of every thread of the app's tree, by process and thread id.
struct ThreadTicks {
  std::string process, thread;
  long ticks;
};
using ThreadCpu = std::map<std::pair<pid_t, pid_t>, ThreadTicks>;
ThreadCpu cpu_by_thread(pid_t root) {
  ThreadCpu out;
  for (pid_t pid : process_tree(root)) {
    std::string process;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), process);
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
      std::string thread;
      std::getline(std::ifstream(task.path() / "comm"), thread);
      const pid_t tid = std::stoi(task.path().filename().string());
      out[{pid, tid}] = {process, thread, thread_ticks(pid, tid)};
    }
  }
  return out;
}

// Where the CPU went since `before`, in seconds by "process/thread", the
// largest first and those under 20 ms left out; `page_process` (the log
// window's web process, which has the same name as the other pages') is
// called "log window".
std::string cpu_split(pid_t root, const ThreadCpu& before, pid_t page_process) {
  std::map<std::string, long> by_name;
  for (const auto& [key, now] : cpu_by_thread(root)) {
    const auto was = before.find(key);
    const std::string process = key.first == page_process ? "log window" : now.process;
    by_name[process + "/" + now.thread] += now.ticks - (was == before.end() ? 0 : was->second.ticks);
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [name, ticks] : by_name) sorted.emplace_back(ticks, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (const auto& [ticks, name] : sorted) {
    const double seconds = double(ticks) / double(sysconf(_SC_CLK_TCK));
    if (seconds < 0.02) break;
    char item[160];
    std::snprintf(item, sizeof item, "%s%s %.2f", out.empty() ? "" : ", ", name.c_str(), seconds);
    out += item;
  }
  return out;
}

// The web process that came up for a window just opened: a process of the
// tree that was not there before.
pid_t new_web_process(pid_t root, const std::vector<pid_t>& before) {
  for (pid_t pid : process_tree(root)) {
    if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) == 0) return pid;
  }
  return 0;
}

// Whether the pages run with WebKit's compositing on, as the product does.
bool compositing() {
  const char* on = std::getenv("VARNOX_BENCH_COMPOSITING");
  return on != nullptr && (std::string(on) == "1" || std::string(on) == "cpu");
}

// "cpu": the layers painted by Skia on the CPU, in WebKit's painting threads,
// instead of through GL, which under Xvfb is Mesa's software renderer.
bool cpu_painting() {
  const char* on = std::getenv("VARNOX_BENCH_COMPOSITING");
  return on != nullptr && std::string(on) == "cpu";
}

struct Bench {
  varnox::bench::StandInInstall installed{"logs"};
  SessionBus bus;
  std::unique_ptr<AppProcess> app;

  explicit Bench(const json& knobs) {
    write_file(installed.settings(), json{{"clash_api_secret_key", kSecret}, {"proxy_mode_key", "manual"}}.dump());
    const fs::path config = installed.config();
    auto core = varnox::bench::core_config(27000 + ::getpid() % 1000, kSecret);
    core["__test"] = knobs;
    write_file(config, core.dump());
    AppOptions options;
    options.home = installed.home;
    options.env["VARNOX_TEST_MAIN_PAGE"] = "";  // the interface, not the passive test page
    options.env["VARNOX_TEST_PAGE_SCRIPT"] = PROBE_SCRIPT;
    if (compositing()) options.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "0";
    if (compositing() && cpu_painting()) options.env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1";
    app = std::make_unique<AppProcess>(bus, options);
    app->wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'", "main", std::chrono::seconds(60));
    if (const auto failed = varnox::bench::start_manual(*app, config, std::chrono::seconds(20)); !failed.empty()) fail(failed);
  }

  ~Bench() { shut_down(); }

  // Stops the core before the app goes: the stand-in core is the engine's
  // child and would outlive an app that is only killed.
  void shut_down() noexcept {
    try {
      if (app) app->invoke("stop");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "stopping the core failed: %s\n", e.what());
    }
    app.reset();
    installed.remove();
  }

  // A failed run ends the benchmark; it cleans up as a finished one does
  // (std::exit skips this object's destructor).
  [[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n%s\n", why.c_str(), app ? app->output().c_str() : "");
    shut_down();
    std::exit(1);
  }

  void open_log_window() {
    app->op({{"op", "create"}, {"window", kLogWindow}, {"url", "index.html?windowTag=sing-box-log"}, {"title", "Log"}});
    app->wait_for("window.__LOG_PROBE__ !== undefined && document.readyState === 'complete'", kLogWindow,
                  std::chrono::seconds(60));
  }
};

// One log window run: milliseconds from the /logs reply to the end mark on
// screen, the longest stall in between, and the CPU time from the loaded page
// to the end mark (before the window closes and its process goes).
Run log_window_run(Bench& bench) {
  const auto before_open = process_tree(bench.app->pid());
  bench.open_log_window();
  const auto cpu_before = cpu_by_process(bench.app->pid());
  const auto threads_before = detail() ? cpu_by_thread(bench.app->pid()) : ThreadCpu{};
  const pid_t web = new_web_process(bench.app->pid(), before_open);
  const double page_before = web > 0 ? thread_cpu(web, web) : 0;
  double page_cpu = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  json state;
  double cpu = 0;
  for (;;) {
    state = bench.app->script(
        "const p = window.__LOG_PROBE__; const list = document.querySelector('[data-log-list]');"
        "const rows = document.querySelectorAll('[data-logrow]');"
        "return {logsAt: p.logsAt ?? null, endAt: p.endAt ?? null, count: list ? list.dataset.count : null,"
        "        last: rows.length ? rows[rows.length - 1].textContent : null, page: location.href,"
        "        text: document.body ? document.body.textContent.slice(0, 300) : null,"
        "        result: p.endAt !== undefined && p.logsAt !== undefined ? [p.endAt - p.logsAt, p.longest(p.logsAt, p.endAt),"
        "  p.stalls.filter(([s, l]) => l > 100 && s < p.endAt && s + l > p.logsAt)"
        "   .map(([s, l]) => Math.round(s - p.logsAt) + '+' + Math.round(l)).join(' '),"
        "  JSON.stringify(p.stalls.filter(([s, l]) => s < p.endAt && s + l > p.logsAt).sort((a, b) => b[1] - a[1]).slice(0, 3)"
        "   .map((st) => [Math.round(st[0] - p.logsAt), Math.round(st[1]), p.inside(st)])),"
        "  Math.round(p.streamAt - p.logsAt) + ' ms to read every line, the end mark shown ' +"
        "  Math.round(p.endAt - p.streamAt) + ' ms after'] : null};",
        kLogWindow);
    cpu = cpu_since(bench.app->pid(), cpu_before);
    if (web > 0) page_cpu = thread_cpu(web, web) - page_before;
    if (!state["result"].is_null()) break;
    if (std::chrono::steady_clock::now() > deadline) bench.fail("the end mark never showed: " + state.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string split = detail() ? cpu_split(bench.app->pid(), threads_before, web) : "";
  bench.app->op({{"op", "close"}, {"window", kLogWindow}});
  std::printf("  log window stalls over 100 ms (ms after the /logs reply + length): %s\n",
              state["result"][2].get<std::string>().c_str());
  if (detail()) {
    std::printf("  the longest stalls [ms after the /logs reply, length, {timer callbacks, list updates, frames inside}]: %s\n",
                state["result"][3].get<std::string>().c_str());
    std::printf("  %s\n", state["result"][4].get<std::string>().c_str());
    std::printf("  CPU by process/thread (s): %s\n", split.c_str());
  }
  return {state["result"][0].get<double>(), state["result"][1].get<double>(), cpu, page_cpu};
}

// One bare run: the same stream read and only its lines counted.
Run bare_run(Bench& bench) {
  const auto cpu_before = cpu_by_process(bench.app->pid());
  const auto threads_before = detail() ? cpu_by_thread(bench.app->pid()) : ThreadCpu{};
  const auto r = bench.app->script(
      "const response = await fetch('http://127.0.0.1:9191/logs', {headers: {Authorization: 'Bearer " +
          std::string(kSecret) +
          "'}});"
          "const t0 = performance.now(); const reader = response.body.getReader(); const decoder = new TextDecoder();"
          "let lines = 0;"
          "for (;;) { const {value, done} = await reader.read(); if (done) break;"
          "  const text = decoder.decode(value, {stream: true});"
          "  for (let i = text.indexOf('\\n'); i >= 0; i = text.indexOf('\\n', i + 1)) lines++;"
          "  if (lines >= " + std::to_string(kLines) + ") break; }"
          "const t1 = performance.now(); await reader.cancel();"
          "return [t1 - t0, window.__LOG_PROBE__.longest(t0, t1), lines];",
      kBareWindow, std::chrono::minutes(5));
  if (r[2].get<int>() < kLines - 1) bench.fail("the bare page counted " + r[2].dump() + " lines");
  if (detail())
    std::printf("  bare page, CPU by process/thread (s): %s\n", cpu_split(bench.app->pid(), threads_before, 0).c_str());
  return {r[0].get<double>(), r[1].get<double>(), cpu_since(bench.app->pid(), cpu_before), 0};
}

// The machine's load averages: stalls and times stretch with the load, so a
// figure means little without it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int throughput(int runs, bool large_config) {
  // 1,000 lines 100 times, so that config.json (which the log window reads
  // every second) stays small; "large-config" pushes 100,000 distinct lines,
  // a config.json of about 10 MB, as a 10,000-node subscription makes.
  Bench bench(large_config ? json{{"log_push_lines", log_lines(kLines, true)}, {"log_push_batch", 100}, {"log_push_repeat", 1}}
                           : json{{"log_push_lines", log_lines(1000, true)}, {"log_push_batch", 100}, {"log_push_repeat", kLines / 1000}});
  bench.app->op({{"op", "create"}, {"window", kBareWindow}, {"url", "test.html"}});
  bench.app->wait_for("document.readyState === 'complete'", kBareWindow);
  std::printf("load average at the start: %s\n", load_average().c_str());
  std::printf("WebKit compositing %s\n", compositing() ? (cpu_painting() ? "on, CPU painting" : "on (as the product runs)") : "off (as the test harness runs)");
  std::printf("config.json of %s\n", large_config ? "about 10 MB (100,000 distinct lines)" : "about 150 KB (1,000 lines)");
  std::vector<double> window_ms, window_stall, window_cpu, window_page_cpu, bare_ms, bare_stall, bare_cpu;
  for (int i = -1; i < runs; ++i) {  // the first pair warms both up
    const auto [w, ws, wc, wp] = log_window_run(bench);
    const auto [b, bs, bc, bp] = bare_run(bench);
    if (i < 0) continue;
    std::printf("run %d: log window %.0f ms (longest stall %.0f ms, CPU %.2f s, page thread %.2f s), bare page %.0f ms (longest stall %.0f ms, CPU %.2f s)\n",
                i + 1, w, ws, wc, wp, b, bs, bc);
    std::fflush(stdout);
    window_ms.push_back(w);
    window_stall.push_back(ws);
    window_cpu.push_back(wc);
    window_page_cpu.push_back(wp);
    bare_ms.push_back(b);
    bare_stall.push_back(bs);
    bare_cpu.push_back(bc);
  }
  const double w = median(window_ms), b = median(bare_ms);
  std::printf("100,000 lines through /logs, median of %d: log window %.0f ms, bare page %.0f ms, ratio %.2f (goal <= 1.5)\n",
              runs, w, b, w / b);
  std::printf("longest main-thread stall in the log window: median %.0f ms, worst %.0f ms (goal <= 50 ms);"
              " bare page median %.0f ms\n",
              median(window_stall), *std::max_element(window_stall.begin(), window_stall.end()), median(bare_stall));
  std::printf("CPU time of the app's processes: log window median %.2f s, bare page median %.2f s;"
              " the log window's page thread median %.2f s\n",
              median(window_cpu), median(bare_cpu), median(window_page_cpu));
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

// CPU ticks of a whole process, every thread (0 once it is gone).
long process_ticks(pid_t pid) {
  const auto fields = stat_fields(pid);
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a window's web process spent while the core logged at the steady rate.
struct Share {
  double cpu_s, wall_s;
  long lines;
  double share() const { return cpu_s / wall_s; }
};

// Opens `window` (its page set up by `setup`, a script), waits until its list
// holds `full` lines, lets it settle, then measures its web process over
// `seconds`; `shown` is a script expression for the lines appended so far.
Share steady_window(Bench& bench, const std::string& window, const std::function<void()>& open, const std::string& full,
                    const std::string& shown, int seconds) {
  const auto before_open = process_tree(bench.app->pid());
  open();
  const pid_t web = new_web_process(bench.app->pid(), before_open);
  if (web <= 0) bench.fail("no web process of its own came up for " + window);
  bench.app->wait_for(full, window, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const long lines_before = bench.app->script("return " + shown + ";", window).get<long>();
  const long ticks_before = process_ticks(web);
  const auto start = std::chrono::steady_clock::now();
  const auto threads_before = detail() ? cpu_by_thread(bench.app->pid()) : ThreadCpu{};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long ticks = process_ticks(web) - ticks_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string split = detail() ? cpu_split(bench.app->pid(), threads_before, web) : "";
  const long lines = bench.app->script("return " + shown + ";", window).get<long>() - lines_before;
  if (detail()) std::printf("  %s, CPU by process/thread (s; its web process is \"log window\"): %s\n", window.c_str(), split.c_str());
  bench.app->op({{"op", "close"}, {"window", window}});
  return {double(ticks) / double(sysconf(_SC_CLK_TCK)), wall, lines};
}

// The steady cost of a line: the real core's lines (captured from sing-box
// 1.14.1 in manual mode with one shadowsocks node under the load of a request
// every 200 ms and a 1 MiB download every 10 s) at 25 a second into a full
// list (10,000 lines pushed first, as after a few minutes of logging), with
// the main window open beside it. The log window against the bare page
// (bare_list.js: the same stream appended to a plain virtual list), each in a
// web process of its own, one after the other in one run; the figure is the
// CPU time of that process per second of wall time.
//   goal: log window <= 2x the bare page, and a few percent of a core.
int steady(int seconds) {
  const json fixture = json::parse(read_text(REALCORE_LINES));
  std::string fill;
  for (int i = 0; i < 10000; ++i)
    fill += json{{"type", "info"}, {"payload", fixture[i % fixture.size()]}}.dump() + "\n";
  // The fill first, then a line every 40 ms without end, to every /logs stream.
  Bench bench({{"log_push_pieces", json::array({fill})}, {"log_push_lines", fixture}, {"log_push_batch", 1},
               {"log_push_interval_ms", 40}, {"log_push_repeat", 0}});
  std::printf("load average at the start: %s\n", load_average().c_str());
  std::printf("WebKit compositing %s\n", compositing() ? (cpu_painting() ? "on, CPU painting" : "on (as the product runs)") : "off (as the test harness runs)");
  const Share window = steady_window(
      bench, kLogWindow, [&] { bench.open_log_window(); },
      "(() => { const l = document.querySelector('[data-log-list]'); return l && l.dataset.count === '10000'; })()",
      "Math.max(0, ...[...document.querySelectorAll('[data-logrow]')].map((r) => Number(r.dataset.seq)))", seconds);
  const std::string bare_script = "const secret = '" + std::string(kSecret) + "';\n" + read_text(BARE_LIST_SCRIPT);
  const Share bare = steady_window(
      bench, kBareWindow,
      [&] {
        bench.app->op({{"op", "create"}, {"window", kBareWindow}, {"url", "test.html"}});
        bench.app->wait_for("location.protocol === 'varnox:' && document.readyState === 'complete'", kBareWindow);
        bench.app->script(bare_script, kBareWindow);
      },
      "window.__BARE__ && window.__BARE__.count === 10000", "window.__BARE__.shown", seconds);
  std::printf("log window: %.1f %% of a core (%.2f s CPU over %.1f s, %ld lines shown)\n", 100 * window.share(),
              window.cpu_s, window.wall_s, window.lines);
  std::printf("bare page:  %.1f %% of a core (%.2f s CPU over %.1f s, %ld lines shown)\n", 100 * bare.share(), bare.cpu_s,
              bare.wall_s, bare.lines);
  std::printf("ratio %.2f (goal <= 2)\n", window.share() / bare.share());
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

int soak(int minutes) {
  // 200 lines/s: 20 lines a chunk, 10 chunks a second, without end.
  Bench bench({{"log_push_lines", log_lines(1000, false)}, {"log_push_batch", 20}, {"log_push_interval_ms", 100},
               {"log_push_repeat", 0}});
  bench.open_log_window();
  const auto start = std::chrono::steady_clock::now();
  for (int minute = 1; minute <= minutes; ++minute) {
    std::this_thread::sleep_until(start + std::chrono::minutes(minute));
    const auto shown = bench.app->script(
        "const list = document.querySelector('[data-log-list]'); return list ? Number(list.dataset.count) : null;", kLogWindow);
    std::string parts;
    const long pss = pss_tree_kib(bench.app->pid(), &parts);
    std::printf("minute %2d: PSS of the process tree %ld KiB (%.0f lines pushed; entries in the list: %s)\n  %s\n", minute,
                pss, minute * 60 * 200.0, shown.dump().c_str(), parts.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "steady") return steady(argc > 2 ? std::max(5, std::atoi(argv[2])) : 60);
  if (argc > 1 && std::string(argv[1]) == "soak") return soak(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
  const bool large_config = argc > 1 && std::string(argv[1]) == "large-config";
  const int runs_arg = large_config ? 2 : 1;
  return throughput(argc > runs_arg ? std::max(1, std::atoi(argv[runs_arg])) : 5, large_config);
}
