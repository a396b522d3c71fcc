// Benchmarks of the engine's own overhead.
//  - StartToRunning: from the start command to the "running" state, minus the
//    1 s pause and minus the time the stand-in core needs to bind 9191.
//  - MonitorCopy: 100 MB of core output (50 MB stdout + 50 MB stderr) through
//    the child-process service and the monitor into the core log file;
//    throughput, and peak RSS growth. CatCopy is `cat` of 100 MB to a file on
//    the same disk, for comparison.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "engine/linux/port_cleanup.hpp"
#include "core/core_log.hpp"
#include "core/engine_control.hpp"
#include "core/monitor.hpp"
#include "core/start_ticket.hpp"
#include "engine/common/state_machine.hpp"
#include "platform/child_process.hpp"
#include "platform/log_setup.hpp"
#include "platform/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using varnox::platform::AppHandle;

// Bytes for one output stream. The flood and the cat source both come to 2 * kHalf = 104,857,600
// bytes, so the two throughputs stay comparable if this changes.
constexpr std::uint64_t kHalf = 50ull * 1024 * 1024;

// The directory is made once, on the first call, and shared by every benchmark in the process.
// mkdtemp overwrites the X's in place, so the pattern must be a mutable string.
fs::path bench_dir() {
  static fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "varnox-engine-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

// One handle serves the whole process. It is never deleted, so work still running on the runtime
// at exit does not see it destroyed with the statics.
AppHandle& app() {
  static AppHandle* handle = [] {
    auto* h = new AppHandle();
    varnox::platform::AppPaths paths;
    paths.config_dir = bench_dir() / "config";
    paths.log_dir = bench_dir() / "logs";
    fs::create_directories(paths.config_dir);
    h->set_paths(paths);
    h->manage(std::make_shared<varnox::core::AppData>());
    h->manage(std::make_shared<varnox::engine::EngineStateCell>());
    return h;
  }();
  return *handle;
}

// Each call overwrites the same config.json, so a benchmark must write its own before it starts a
// core. `knobs` goes in under "__test".
fs::path write_config(std::uint16_t mixed, const nlohmann::json& knobs) {
  // The extra brace level around an inbound or outbound makes a JSON array holding one object;
  // without it the value would be the object itself.
  nlohmann::json config = {
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9191"}}}}},
      {"__test", knobs}};
  const auto path = app().paths().config_dir / "config.json";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed out.
  std::ofstream(path) << config.dump();
  return path;
}

// The prefix is six characters long; strtol then skips the padding and stops at the unit. Gives -1
// if the line is absent.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}
// Makes the kernel drop VmHWM back to the present resident size, so that the next peak_rss_kib()
// covers only what came after this call.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void StartToRunning(benchmark::State& state) {
  varnox::log::LogConfig log_config;
  log_config.directory = bench_dir() / "applog";
  log_config.to_stdout = false;
  varnox::log::configure(log_config);
  const auto config = write_config(6789, nlohmann::json::object());
  double total_overhead = 0;
  double total_bind = 0;
  for (auto _ : state) {
    // A watcher notes when 9191 first answers: the core's own bind time.
    std::atomic<bool> watching{true};
    Clock::time_point bound{};
    const auto called = Clock::now();
    std::thread watcher([&] {
      while (watching && !varnox::engine::port_in_use(9191)) std::this_thread::sleep_for(200us);
      // Also reached when `watching` is cleared before the port answers; `bound` is then the
      // moment the watcher gave up.
      bound = Clock::now();
    });
    auto answer = varnox::platform::Runtime::get().block_on(
        varnox::core::start(app(), config.string(), varnox::engine::ProxyMode::ManualProxy));
    if (!answer) state.SkipWithError(answer.error().c_str());
    while (varnox::engine::snapshot(app()).kind() == "starting") std::this_thread::sleep_for(100us);
    const auto running = Clock::now();
    if (varnox::engine::snapshot(app()).kind() != "running") state.SkipWithError("the core did not reach running");
    watching = false;
    // `bound` is a plain variable written by the watcher, so it may be read only after this join.
    watcher.join();
    // Both spans count from `called`. A core bound at 400 ms and running at 1,012 ms gives 1,012 -
    // 1,000 = 12 ms of overhead; one bound at 1,300 ms and running at 1,320 ms gives 20 ms.
    const double bind_ms = std::chrono::duration<double, std::milli>(bound - called).count();
    const double total_ms = std::chrono::duration<double, std::milli>(running - called).count();
    // The start pauses 1 s; a core bound before that is found by the first probe.
    const double overhead_ms = total_ms - std::max(bind_ms, 1000.0);
    total_overhead += overhead_ms;
    total_bind += bind_ms;
    state.SetIterationTime(overhead_ms / 1000.0);
    // Stops the core outside the measured span. One still listening on 9191 would answer the next
    // iteration's watcher at once.
    varnox::platform::Runtime::get().block_on(varnox::core::stop(app()));
  }
  state.counters["overhead_ms"] = total_overhead / static_cast<double>(state.iterations());
  state.counters["core_bind_ms"] = total_bind / static_cast<double>(state.iterations());
  varnox::log::reset();
}
// The count is fixed because the library would otherwise choose it from the manual time, which
// leaves out the pause of a second or more that each iteration really takes.
BENCHMARK(StartToRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Spawns the core and attaches the monitor itself instead of going through core::start, so neither
// the pause nor the port probe enters the figure.
void MonitorCopy(benchmark::State& state) {
  const auto config = write_config(varnox::engine::port_in_use(6790) ? 6791 : 6790,
                                   {{"flood_bytes", kHalf}, {"never_bind", true}});
  // The core is the sing-box executable in the benchmark's own directory.
  const auto core = (fs::read_symlink("/proc/self/exe").parent_path() / "sing-box").string();
  long rss_growth = 0;
  for (auto _ : state) {
    // Bytes left in the log by an earlier repetition would count towards the size checked below.
    fs::remove_all(bench_dir() / "logs");
    const long rss_before = current_rss_kib();
    reset_peak_rss();
    // The clock starts before the spawn, so the core's own start-up is part of the time.
    const auto began = Clock::now();
    // As the start spawns the core: output in blocks of lines.
    varnox::platform::CommandSpec spec{core, {"run", "-c", config.string(), "--disable-color"}};
    spec.line_blocks = true;
    auto child = varnox::platform::spawn_child(spec, varnox::platform::Runtime::get().executor());
    if (!child) {
      state.SkipWithError(child.error().c_str());
      break;
    }
    // Only `events` is moved out below; `handle` stays here, to be released after the kill.
    const auto pid = child->handle->pid();
    const auto launch = varnox::core::confirm_start(varnox::core::claim_start());
    varnox::core::spawn_process_monitor(app(), std::move(child->events), varnox::engine::ProxyMode::ManualProxy,
                                        static_cast<std::uint32_t>(pid), 0, launch);
    (void)varnox::core::settle_launch(launch);
    const auto file = bench_dir() / "logs" / varnox::core::core_log_file_name(
                                                 varnox::core::core_log_date(std::chrono::system_clock::now()));
    std::error_code ec;
    while (fs::file_size(file, ec) < 2 * kHalf) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    // Keeps the largest growth of any iteration, in KiB; the counter below turns it into MiB.
    rss_growth = std::max(rss_growth, peak_rss_kib() - rss_before);
    ::kill(pid, SIGKILL);
    child->handle.reset();
    std::this_thread::sleep_for(300ms);  // let the monitor see the end
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(2 * kHalf));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(rss_growth) / 1024.0;
}
// Five runs each, reported as their median (side by side with CatCopy).
BENCHMARK(MonitorCopy)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void CatCopy(benchmark::State& state) {
  const auto source = bench_dir() / "cat-source";
  {
    // Lines of 99 characters and a newline are 100 bytes, so 1,048,576 of them make exactly 2 *
    // kHalf. The enclosing block closes the stream, which flushes the file before cat reads it.
    std::ofstream out(source, std::ios::binary);
    std::string line(99, 'x');
    line += '\n';
    for (std::uint64_t written = 0; written < 2 * kHalf; written += line.size()) out << line;
  }
  const std::string command = "cat '" + source.string() + "' > '" + (bench_dir() / "cat-target").string() + "'";
  for (auto _ : state) {
    // Writing the source file is left out of the time; starting the shell and cat is included.
    const auto began = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(2 * kHalf));
}
BENCHMARK(CatCopy)->UseManualTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
