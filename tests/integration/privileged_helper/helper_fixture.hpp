#pragma once
// The helper as the engine runs it: "pkexec <helper> <sub-command>", as root,
// with stub DNS tools that record their calls and the stand-in core.
//
// The helper runs only the core installed beside it, so each test installs
// both into a directory of its own below /tmp, as the package installs them
// into /usr/lib/Varnox. That also keeps the test working in a checkout that
// other users cannot enter: what runs as the user nobody is a copy that the
// test opened to it. The caller is nobody (PKEXEC_UID), as a desktop user;
// the core's configuration and state live in a directory that user owns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process_harness.hpp"

namespace helper_testing {

using namespace core_testing;
using nlohmann::json;
namespace fs = std::filesystem;

inline const std::string kBuiltHelper = VARNOX_TUN_HELPER_PATH;
inline constexpr uid_t kNobody = 65534;
// CAP_NET_BIND_SERVICE (10), CAP_NET_ADMIN (12) and CAP_NET_RAW (13).
inline const std::string kNetCaps = "0000000000003400";

inline const char* kPkexecStub = R"(#!/bin/sh
# Stand-in for pkexec: records the call, then runs the program as root with
# the caller's uid in PKEXEC_UID, as pkexec does once the caller is
# authorised. pkexec replaces itself with the program, and so does this.
printf '%s\n' "$*" >> "$(dirname "$0")/../pkexec.log"
PKEXEC_UID=${PKEXEC_UID:-$(id -u)}
export PKEXEC_UID
exec "$@"
)";

inline const char* kToolStub = R"(#!/bin/sh
# Records the call; fails the way the real tool does when <name>.fail exists.
dir=$(dirname "$0")
name=$(basename "$0")
printf '%s %s\n' "$name" "$*" >> "$dir/calls.log"
if [ -e "$dir/$name.fail" ]; then
  echo "$name: Failed to set DNS configuration: Unit dbus-org.freedesktop.resolve1.service not found." >&2
  exit 1
fi
exit 0
)";

inline void make_dir(const fs::path& dir, mode_t mode = 0755, uid_t owner = 0) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), mode);
  if (::chown(dir.c_str(), owner, owner) != 0) throw std::runtime_error("chown " + dir.string());
}

inline void install_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

inline json core_config(std::uint16_t mixed_port, std::uint16_t api_port, const fs::path& state) {
  return json{
      {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"address", {"172.19.0.1/30"}}},
                                {{"type", "mixed"}, {"tag", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port}}})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api_port)}}}}},
      {"__test", {{"state_file", state.string()}}}};
}

class HelperFixture : public ::testing::Test {
 public:
  TempDir root;
  fs::path bin = root / "bin";
  fs::path tools = root / "tools";
  fs::path app = root / "app";  // the installed programs
  fs::path helper_path = app / "varnox-tun-helper";
  fs::path core = app / "sing-box";
  fs::path runtime = root / "run";
  fs::path home = root / "home";  // the user's
  fs::path config_path = home / "config.json";
  fs::path state_path = home / "state.json";
  std::uint16_t mixed = free_port();
  std::uint16_t api = free_port();
  json config;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs only as root";
    for (const auto& d : {bin, tools, app}) make_dir(d);
    make_dir(home, 0755, kNobody);
    write_file(bin / "pkexec", kPkexecStub, 0755);
    write_file(tools / "resolvectl", kToolStub, 0755);
    write_file(tools / "nmcli", kToolStub, 0755);
    install_program(kBuiltHelper, helper_path);
    install_program(FAKE_SING_BOX_PATH, core);
    config = core_config(mixed, api, state_path);
    write_config();
  }

  void write_config() { write_file(config_path, config.dump(2)); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e{"PATH=" + bin.string() + ":/usr/bin:/bin", "VARNOX_HELPER_TOOL_DIR=" + tools.string(),
                               "VARNOX_HELPER_RUNTIME_DIR=" + runtime.string()};
    bool caller_given = false;
    for (const auto& x : extra) caller_given = caller_given || x.rfind("PKEXEC_UID=", 0) == 0;
    if (!caller_given) e.push_back("PKEXEC_UID=" + std::to_string(kNobody));
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // "pkexec <helper> args..." found through PATH, as the engine runs it.
  std::vector<std::string> command(const std::vector<std::string>& args, const fs::path& program = {}) const {
    std::vector<std::string> argv{"/usr/bin/env", "pkexec", program.empty() ? helper_path.string() : program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  RunResult helper(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    return run(command(args), {env(extra_env), std::nullopt, false, root.path()});
  }
  std::unique_ptr<Child> start_tun(const std::vector<std::string>& tail = {}) {
    std::vector<std::string> args{"start-tun", core.string(), config_path.string()};
    args.insert(args.end(), tail.begin(), tail.end());
    return std::make_unique<Child>(command(args), Child::Options{env(), std::nullopt, true, root.path()});
  }

  json state() const { return json::parse(read_file(state_path), nullptr, false); }
  bool core_bound() const {
    auto s = state();
    return s.is_object() && s.value("bound", false);
  }
  std::string calls() const { return read_file(tools / "calls.log"); }
};

inline const std::vector<std::string> kDnsTail = {"eth0", "172.19.0.1", "192.168.1.1", "8.8.8.8"};

}  // namespace helper_testing
