#pragma once
// The part of a core configuration file that the stand-in core honours,
// plus the "__test" section through which tests steer its behaviour.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_core {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct Outbound {
  std::string tag;
  std::string type;                  // as written in the file ("selector", "direct", ...)
  std::vector<std::string> members;  // selector / urltest groups only
  std::string default_member;        // selector "default", else the first member
};

// Behaviour knobs for tests; every field is optional in the file.
struct TestKnobs {
  std::optional<int> crash_after_ms;  // exit on its own after this long
  int exit_code = 1;                  // status of that exit
  std::optional<int> crash_signal;    // die by this signal instead
  bool ignore_sigterm = false;
  int bind_delay_ms = 0;    // wait before binding at start-up
  int rebind_delay_ms = 0;  // wait before binding again after SIGHUP
  bool never_bind = false;  // bind nothing at all
  std::uint64_t flood_bytes = 0;  // write this many bytes to stdout and to stderr
  std::vector<std::string> stderr_lines;
  std::vector<std::string> last_words;  // written to stderr just before a requested crash
  std::vector<std::string> stdout_lines;
  std::string state_file;  // JSON facts about this process, rewritten on change
  // Pushed into every /logs stream once it is open: each text of
  // `log_push_pieces` as a chunk of its own (raw bytes, so a test can split a
  // line or a character anywhere), then `log_push_lines` as entries of type
  // "info", `log_push_batch` per chunk, the list `log_push_repeat` times
  // (0: without end); pieces and chunks `log_push_interval_ms` apart.
  std::vector<std::string> log_push_pieces;
  std::vector<std::string> log_push_lines;
  int log_push_interval_ms = 0;
  int log_push_batch = 1;
  int log_push_repeat = 1;
};

struct Config {
  std::optional<Endpoint> mixed;  // the first inbound of type "mixed"
  std::string mixed_tag = "mixed-in";
  std::optional<std::string> tun_tag;  // only logged
  Endpoint controller{"127.0.0.1", 9191};
  std::string secret;
  std::vector<Outbound> outbounds;
  std::string final_outbound;  // route.final: the default outbound (else the first)
  std::optional<std::string> cache_file;  // experimental.cache_file.path when enabled
  bool log_disabled = false;
  TestKnobs test;
};

// Reads and parses the file; the error text follows the core's own wording.
bool load_config(const std::string& path, Config& out, std::string& error);

// "host:port", "[v6]:port" or ":port".
std::optional<Endpoint> parse_endpoint(const std::string& text);

}  // namespace fake_core
