// varnox-tun-helper: the part of Varnox that needs root, run through pkexec.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.hpp"

int main(int argc, char** argv) {
  using namespace varnox::helper;
  if (argc < 2) {
    say("usage: varnox-tun-helper start-tun|stop-tun|dns-restore|reload [arguments]");
    return kExitRefused;
  }
  if (::geteuid() != 0) {
    say("must be run as root through pkexec");
    return kExitFailed;
  }
  // Nothing relative to the caller's working directory, nothing written
  // that others could read, and a closed output pipe is no reason to die
  // while a core is running.
  if (::chdir("/") != 0) return kExitFailed;
  ::umask(077);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "start-tun") return start_tun(args);
  if (command == "stop-tun") return stop_tun(args);
  if (command == "dns-restore") return dns_restore(args);
  if (command == "reload") return reload(args);
  say("unknown sub-command: \"" + command + "\"");
  return kExitRefused;
}
