/*
 * Keeps one JSON note on disk about a running core, so that a later run can find and end a core
 * that outlived the run that started it. remember_core writes the note and forget_core deletes it.
 * The later run passes what read_core_of_earlier_run returns to stop_core_of_earlier_run, which
 * checks the process and its ports before it sends a signal. There is a single note file, so a
 * newer core's note replaces the older one, and removal compares the pid first.
 */
#include "core/earlier_core.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/common/core_ports.hpp"
#include "engine/linux/port_cleanup.hpp"
#include "platform/json_depth.hpp"
#include "platform/log.hpp"
#include "platform/plugins/atomic_file.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core";
constexpr std::string_view kFileName = "core-process.json";
constexpr auto kTermGrace = std::chrono::milliseconds(1500);
constexpr auto kKillWait = std::chrono::milliseconds(1000);
constexpr auto kPoll = std::chrono::milliseconds(20);
// A note is a hundred bytes or so, the executable's path its only long part.
constexpr std::size_t kNoteLimit = 16 * 1024;

std::filesystem::path note_path(const platform::AppHandle& app) {
  const auto dir = app.paths().local_data_dir;
  // An empty path means there is nowhere to keep a note, and the functions that use it return
  // early on it. Joining the name to an empty directory would instead give a relative path in the
  // working directory.
  return dir.empty() ? std::filesystem::path() : dir / std::string(kFileName);
}

// The note and the pid of the run that wrote it.
std::optional<platform::ProcessIdentity> read_note(const std::filesystem::path& path, pid_t* writer = nullptr) {
  if (path.empty()) return std::nullopt;
  // Anything may sit in its place (a FIFO would block this worker for good).
  auto text = platform::read_small_regular_file(path, kNoteLimit);
  if (!text) return std::nullopt;
  const auto json = platform::parse_json_bounded(*text);
  try {
    if (!json.is_object()) return std::nullopt;
    // A note without run_pid gives 0, which getpid() never returns, so it counts as an earlier
    // run's.
    if (writer) *writer = json.value("run_pid", 0);
    platform::ProcessIdentity identity;
    identity.pid = json.at("pid").get<pid_t>();
    identity.start_time = json.at("start_time").get<std::uint64_t>();
    identity.exe = json.at("exe").get<std::string>();
    identity.uid = json.at("uid").get<uid_t>();
    // A pid of 0 or below names no single process, so such a note is treated as absent.
    if (identity.pid <= 0 || identity.exe.empty()) return std::nullopt;
    return identity;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void remove_note_of(const std::filesystem::path& path, pid_t pid) {
  if (path.empty()) return;
  // A note that cannot be read has no pid to compare, so the file stays.
  if (const auto note = read_note(path); !note || note->pid != pid) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Counts the sleeps rather than the clock. With a limit of 1500 ms and steps of 20 ms it sleeps 75
// times and looks 76 times, the last time after the final sleep, so a core that ends during that
// sleep still counts as gone.
bool wait_gone(const platform::ProcessIdentity& core, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); platform::same_process_alive(core); waited += kPoll) {
    if (waited >= limit) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace

void remember_core(const platform::AppHandle& app, std::uint32_t pid) {
  const auto path = note_path(app);
  if (path.empty()) return;
  const auto identity = platform::read_process_identity(static_cast<pid_t>(pid));
  // Without an identity nothing is written, and a note already on disk stays.
  if (!identity) return;
  const nlohmann::json note = {
      {"pid", identity->pid}, {"start_time", identity->start_time}, {"exe", identity->exe}, {"uid", identity->uid},
      {"run_pid", ::getpid()}};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto written = platform::write_file_atomically(path, note.dump(), 0600); !written)
    log::warn(kTarget, "[sing-box] cannot note the core pid={} in {}: {}", pid, path.string(), written.error());
}

void forget_core(const platform::AppHandle& app, std::uint32_t pid) { remove_note_of(note_path(app), static_cast<pid_t>(pid)); }

std::optional<platform::ProcessIdentity> read_core_of_earlier_run(const platform::AppHandle& app) {
  // A note of this run (a start that came before the start-up check) names
  // a core of ours, never an earlier run's.
  pid_t writer = 0;
  auto note = read_note(note_path(app), &writer);
  if (note && writer == ::getpid()) return std::nullopt;
  return note;
}

bool stop_core_of_earlier_run(const platform::AppHandle& app, const platform::ProcessIdentity& core) {
  const auto path = note_path(app);
  if (!platform::same_process_alive(core)) {
    // The core has ended, so its note is stale. The result is false because nothing was stopped
    // here.
    remove_note_of(path, core.pid);
    return false;
  }
  const auto pid = static_cast<std::uint32_t>(core.pid);
  bool listens = false;
  // Each look-up runs fuser: the second port is asked only when the first
  // did not show the core.
  for (const std::uint16_t port : engine::ports_to_free(engine::mixed_proxy_port(app))) {
    const auto pids = engine::find_pids_on_port(port);
    listens = std::find(pids.begin(), pids.end(), pid) != pids.end();
    if (listens) break;
  }
  if (!listens) {
    log::info(kTarget, "[startup] the core pid={} of an earlier run still runs but not on our ports; left alone", pid);
    // The note stays because the process is still alive.
    return false;
  }
  if (!platform::signal_same_process(core, SIGTERM)) return false;
  // The two waits together sleep for at most 2.5 seconds, 1500 ms here and 1000 ms after SIGKILL.
  if (!wait_gone(core, kTermGrace)) {
    log::warn(kTarget, "[startup] the core pid={} of an earlier run survived SIGTERM; sending SIGKILL", pid);
    (void)platform::signal_same_process(core, SIGKILL);
    if (!wait_gone(core, kKillWait)) {
      log::error(kTarget, "[startup] the core pid={} of an earlier run is still there after SIGKILL", pid);
      return false;
    }
  }
  log::info(kTarget, "[startup] stopped the core pid={} that an earlier run left serving on our ports", pid);
  remove_note_of(path, core.pid);
  return true;
}

}  // namespace varnox::core
