#pragma once
// The minimal WebKitGTK program that the whole-process benchmarks measure the
// app against: started with the same toolkit and WebKit settings as the
// harness gives the app, its standard output on a pipe.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace varnox::bench {

// Starts the minimal program in `mode`; its output is readable from *out_fd.
inline pid_t start_minimal(const std::string& mode, const std::string& bus, int* out_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    const std::string exe = (std::filesystem::path(VARNOX_BINARY_DIR) / "bench/bridge/bench_minimal_webview").string();
    execl(exe.c_str(), exe.c_str(), mode.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

// Reads a program's output up to the end of its first line.
inline std::string read_line(int fd) {
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

}  // namespace varnox::bench
