#pragma once
// Where a process tree's CPU time goes, thread by thread: the CPU time and the
// number of times each thread was scheduled (its wake-ups, near enough), read
// from /proc/<pid>/task/<tid>/schedstat in nanoseconds rather than the stat
// file's 10 ms ticks. Threads are grouped by process and thread name, since
// pools name all their threads alike.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "../support/process_figures.hpp"

namespace varnox::bench {

struct ThreadFigures {
  double cpu_ms = 0;
  long slices = 0;
  int threads = 0;
};

// Thread group name -> figures.
using ThreadTable = std::map<std::string, ThreadFigures>;

// One reading per thread, so that a window counts each thread's own change (a
// thread that ends or starts within the window does not skew its group).
struct ThreadReading {
  std::string group;
  double cpu_ms = 0;
  long slices = 0;
};
using ThreadReadings = std::map<pid_t, ThreadReading>;

inline std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

inline ThreadReadings thread_readings(pid_t root) {
  ThreadReadings readings;
  for (pid_t pid : process_tree(root)) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    const std::string process = first_line(proc / "comm");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
      std::ifstream schedstat(task.path() / "schedstat");
      unsigned long long run_ns = 0, wait_ns = 0, slices = 0;
      if (!(schedstat >> run_ns >> wait_ns >> slices)) continue;
      const pid_t tid = std::stoi(task.path().filename().string());
      // The main thread apart: pools and unnamed threads carry the process's name.
      const std::string name = tid == pid ? "main" : first_line(task.path() / "comm");
      readings[tid] = ThreadReading{process + " / " + name, double(run_ns) / 1e6, long(slices)};
    }
  }
  return readings;
}

// Each group's change between two readings.
inline ThreadTable difference(const ThreadReadings& after, const ThreadReadings& before) {
  ThreadTable delta;
  for (const auto& [tid, reading] : after) {
    auto it = before.find(tid);
    auto& row = delta[reading.group];
    row.cpu_ms += reading.cpu_ms - (it != before.end() ? it->second.cpu_ms : 0);
    row.slices += reading.slices - (it != before.end() ? it->second.slices : 0);
    row.threads += 1;
  }
  return delta;
}

// Sums windows' tables, so that the on and off windows can be set side by side.
inline void add_to(ThreadTable& sum, const ThreadTable& window) {
  for (const auto& [name, row] : window) {
    auto& s = sum[name];
    s.cpu_ms += row.cpu_ms;
    s.slices += row.slices;
    s.threads = std::max(s.threads, row.threads);
  }
}

// One line per thread group that used any CPU, the two columns per window.
inline void print_side_by_side(const ThreadTable& on, const ThreadTable& off, int windows) {
  std::map<std::string, std::pair<ThreadFigures, ThreadFigures>> rows;
  for (const auto& [name, row] : on) rows[name].first = row;
  for (const auto& [name, row] : off) rows[name].second = row;
  std::printf("  per thread, mean per window: CPU ms and times scheduled, polling | polling off\n");
  for (const auto& [name, pair] : rows) {
    const auto& [a, b] = pair;
    if (a.cpu_ms < 1 && b.cpu_ms < 1) continue;
    std::printf("    %-48s %8.1f ms %7ld | %8.1f ms %7ld\n", name.c_str(), a.cpu_ms / windows, a.slices / windows,
                b.cpu_ms / windows, b.slices / windows);
  }
}

}  // namespace varnox::bench
