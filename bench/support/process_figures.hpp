#pragma once
// What the whole-process benchmarks read about a running app: its process
// tree from /proc, the tree's PSS and CPU time, and the median of runs. Read
// from /proc as top and smem do, so the figures compare with theirs.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varnox::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses; the first is the state.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos || close + 2 > line.size()) return fields;
  std::istringstream rest(line.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// `root` and every process below it (the web processes, the core).
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto fields = stat_fields(std::stoi(name));
      if (fields.size() > 1 && std::stol(fields[1]) == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  return tree;
}

// A field of the process's smaps_rollup in KiB ("Pss:", "Pss_Anon:", ...;
// 0 once the process is gone).
inline long rollup_kib(pid_t pid, const std::string& field) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

// PSS in KiB of one process (0 once it is gone).
inline long pss_kib(pid_t pid) { return rollup_kib(pid, "Pss:"); }

// PSS in KiB of a process and every descendant; with `parts`, each process's
// name and share are added to it.
inline long pss_tree_kib(pid_t root, std::string* parts = nullptr) {
  long total = 0;
  for (pid_t pid : process_tree(root)) {
    const long own = pss_kib(pid);
    total += own;
    if (parts) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      *parts += (parts->empty() ? "" : ", ") + name + " " + std::to_string(own) + " KiB";
    }
  }
  return total;
}

// User and system CPU time of the tree, in clock ticks.
inline long cpu_ticks(pid_t root) {
  long total = 0;
  for (pid_t pid : process_tree(root)) {
    const auto fields = stat_fields(pid);
    // Counted from the state (field 3 of the file): utime is field 14, stime 15.
    if (fields.size() > 12) total += std::stol(fields[11]) + std::stol(fields[12]);
  }
  return total;
}

// The load average, printed, so that figures taken on a busy machine show as such.
inline void load_average(const char* when) {
  std::ifstream loadavg("/proc/loadavg");
  std::string line;
  std::getline(loadavg, line);
  std::printf("load average %s: %s\n", when, line.c_str());
}

inline void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace varnox::bench
