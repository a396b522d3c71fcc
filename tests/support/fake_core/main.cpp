// A stand-in for the sing-box core in tests: same command line, output
// shape, exit statuses, signals and control API, steered by "__test".
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "core.hpp"
#include "log.hpp"

namespace {

// Returns the exit status, so that main() can print the problem and leave in one statement.
int usage(const std::string& problem) {
  fake_core::write_fd(2, "Error: " + problem + "\nUsage:\n  sing-box run -c <config> [--disable-color]\n  sing-box version\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) return usage("missing command");
  if (args[1] == "version") {
    fake_core::write_fd(1, "sing-box version " + fake_core::core_version() +
                               "\n\nEnvironment: go1.24.4 linux/amd64\n"
                               "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api\n"
                               "Revision: 0000000000000000000000000000000000000000\nCGO: disabled\n");
    return 0;
  }
  if (args[1] != "run") return usage("unknown command \"" + args[1] + "\" for \"sing-box\"");
  std::string config;
  bool color = true;
  for (std::size_t i = 2; i < args.size(); ++i) {
    // The value must follow the flag: a trailing "-c" ends up as an unknown flag. When the option
    // is repeated, the last path wins.
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size())
      config = args[++i];
    else if (args[i] == "--disable-color")
      color = false;
    else
      return usage("unknown flag: " + args[i]);
  }
  if (config.empty()) config = "config.json";

  // Declared before the core, which keeps a reference to it and whose timers and sockets must be
  // destroyed first.
  asio::io_context io;
  fake_core::Core core(io, config, args, color);
  if (!core.start()) return core.exit_code();
  // Blocks for the life of the process, as the signal wait is renewed after each signal; the usual
  // way out is through Core::finish().
  io.run();
  return core.exit_code();
}
