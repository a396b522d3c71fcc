#include "platform/plugins/process_plugin.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/plugins/atomic_file.hpp"
#include "platform/plugins/plugin_args.hpp"

extern char** environ;

namespace varnox::platform {

std::vector<std::string> own_command_line() {
  std::vector<std::string> argv;
  auto bytes = read_whole_file("/proc/self/cmdline");
  if (bytes) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if ((*bytes)[i] == '\0') {
        argv.push_back(bytes->substr(start, i - start));
        start = i + 1;
      }
    }
  }
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    // argv[0] may be relative or a bare name; the executable's path is not.
    if (argv.empty()) argv.emplace_back();
    argv[0].assign(exe, static_cast<std::size_t>(n));
  }
  return argv;
}

VoidResult spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err("nothing to start");
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the new instance must not die with our terminal or group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errf("cannot start {}: {}", argv[0], std::strerror(rc));
  return {};
}

ProcessPlugin::ProcessPlugin(std::function<VoidResult()> relaunch) : relaunch_(std::move(relaunch)) {
  if (!relaunch_) relaunch_ = [] { return spawn_detached(own_command_line()); };
}

bool ProcessPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (call.command == "exit") {
    auto code = optional_arg<int>("process", call, "code");
    if (!code) return call.respond(tl::unexpected(code.error())), true;
    // Not answered on success: the loop ends and the page with it.
    app.exit(code->value_or(0));
    return true;
  }
  if (call.command == "restart") {
    if (auto started = relaunch_(); !started) return call.respond(tl::unexpected(started.error())), true;
    app.exit(0);
    return true;
  }
  return false;
}

}  // namespace varnox::platform
