/*
 * Ends or restarts the application on a page's request. A restart runs in two steps: invoke checks
 * the stored command, sets a flag and asks the application to exit, then on_exit sees the flag and
 * spawns the new instance. The command line is captured beforehand from /proc, with argv[0]
 * replaced by a usable path.
 */
#include "platform/plugins/process_plugin.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/plugins/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/plugins/plugin_args.hpp"

extern char** environ;

namespace varnox::platform {

std::vector<std::string> own_command_line() {
  std::vector<std::string> argv;
  auto bytes = read_whole_file("/proc/self/cmdline");
  if (bytes) {
    std::size_t start = 0;
    // Each argument ends with a NUL, so "app\0-v\0" gives two entries and empty arguments are
    // kept.
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if ((*bytes)[i] == '\0') {
        argv.push_back(bytes->substr(start, i - start));
        start = i + 1;
      }
    }
  }
  // Guarantees that argv[0] exists for the assignments below, even when the read failed.
  if (argv.empty()) argv.emplace_back();
  // argv[0] may be relative or a bare name; these paths are not.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) {
    argv[0] = image;
    return argv;
  }
  char exe[4096];
  // readlink adds no terminator, hence the assignment by length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    argv[0].assign(exe, static_cast<std::size_t>(n));
    // Linux appends this to the link's text once the executable has been unlinked.
    constexpr std::string_view kDeleted = " (deleted)";
    if (argv[0].size() > kDeleted.size() && argv[0].compare(argv[0].size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      argv[0].resize(argv[0].size() - kDeleted.size());
  }
  return argv;
}

VoidResult spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Err("nothing to start");
  std::vector<char*> raw;
  // The pointers borrow from argv's strings, which must stay unchanged until posix_spawn returns.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the new instance must not die with our terminal or group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Errf("cannot start {}: {}", argv[0], std::strerror(rc));
  return {};
}

ProcessPlugin::ProcessPlugin(std::vector<std::string> relaunch_command)
    : relaunch_command_(std::move(relaunch_command)) {}

bool ProcessPlugin::invoke(AppHandle& app, PluginCall& call) {
  if (call.command == "exit") {
    auto code = optional_arg<int>("process", call, "code");
    if (!code) return call.respond(tl::unexpected(code.error())), true;
    // Not answered on success: the loop ends and the page with it.
    app.exit(code->value_or(0));
    return true;
  }
  if (call.command == "restart") {
    // What cannot be started keeps this instance running and says why.
    if (relaunch_command_.empty() || relaunch_command_[0].empty())
      return call.respond(Err("cannot start the application again: its executable is unknown")), true;
    // Checked before exiting, while the page can still receive the reason.
    if (::access(relaunch_command_[0].c_str(), X_OK) != 0)
      return call.respond(Errf("cannot start {}: {}", relaunch_command_[0], std::strerror(errno))), true;
    relaunch_pending_ = true;
    app.exit(0);
    return true;
  }
  return false;
}

void ProcessPlugin::on_exit(AppHandle&) {
  if (!relaunch_pending_) return;
  // Cleared first, so a second call cannot start another instance.
  relaunch_pending_ = false;
  if (auto started = spawn_detached(relaunch_command_); !started)
    log::error("varnox::platform::process", "restarting the application failed: {}", started.error());
}

}  // namespace varnox::platform
