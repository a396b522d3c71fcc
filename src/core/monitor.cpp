#include "core/monitor.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "app/app_data.hpp"
#include "app/utf8_lossy.hpp"
#include "core/core_log.hpp"
#include "core/process_manager.hpp"
#include "core/start_ticket.hpp"
#include "engine/common/state_machine.hpp"
#include "engine/common/sysproxy.hpp"
#include "engine/linux/privileged.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core::monitor";
constexpr std::string_view kLogTarget = "quorlet_sing_box_lib::core::log";

using Kind = platform::CommandEvent::Kind;

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::optional<CoreLogFile> prepare_log_file(const platform::AppHandle& app) {
  const auto dir = app.paths().log_dir;
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::warn(kLogTarget, "[sing-box] prepare log dir failed: {}", platform::os_error_text(ec.value()));
    return std::nullopt;
  }
  const auto now = std::chrono::system_clock::now();
  const std::string today = core_log_date(now);
  const auto path = dir / core_log_file_name(today);
  rotate_core_logs(dir, now, today);
  auto file = CoreLogFile::open(path);
  if (!file) {
    log::error(kLogTarget, "Failed to open {}: {}", path.string(), file.error());
    return std::nullopt;
  }
  return std::move(*file);
}

struct Termination {
  std::optional<int> code;
  std::optional<int> signal;
};

void handle_termination(platform::AppHandle& app, engine::ProxyMode mode, std::uint32_t pid,
                        std::uint64_t start_epoch, std::uint64_t ticket, const Termination& end,
                        std::chrono::steady_clock::time_point started) {
  const double runtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log::info(kTarget, "[sing-box] pid={} terminated runtime={:.2f}s code={} signal={}", pid, runtime,
            optional_text(end.code), optional_text(end.signal));

  // Clean-up rule. The record, the desktop proxy and the DNS override belong
  // to the newest start. A start claims its ticket before its port clean-up
  // can kill an older core, so a core whose ticket is no longer the newest
  // ended because (or after) a newer start took over: its clean-up would undo
  // the newer start's work and is skipped. Comparing epochs instead would
  // also skip every core that ends after reaching running or during a user
  // stop, losing the desktop-proxy clear and the TUN user-stop branch. A
  // current start still needs the recorded mode to match (the stop may have
  // reset the record already).
  const std::uint64_t current_epoch = engine::snapshot(app).epoch;
  const bool superseded = newest_start() != ticket;
  if (superseded) {
    log::info(kTarget, "[monitor] guard: stale epoch captured={} current={} mode={} code={} — skipping cleanup",
              start_epoch, current_epoch, mode, optional_text(end.code));
  }

  std::optional<std::uint32_t> record_pid;
  std::optional<engine::ProxyMode> record_mode;
  bool is_stopping = false;
  {
    auto record = acquire();
    if (record->child) record_pid = static_cast<std::uint32_t>(record->child->pid());
    record_mode = record->mode;
    is_stopping = record->is_stopping;
  }
  log::info(kTarget,
            "[monitor] handle_process_termination entry pid={} code={} signal={} is_stopping={} process_mode={} "
            "manager_mode={} engine_state={}",
            optional_text(record_pid), optional_text(end.code), optional_text(end.signal), is_stopping, mode,
            engine::optional_mode_text(record_mode), engine::snapshot(app).kind());

  if (!superseded) {
    if (!record_mode || *record_mode != mode) {
      log::info(kTarget, "[monitor] should_cleanup=false reason=mode_mismatch process_mode={} manager_mode={}", mode,
                engine::optional_mode_text(record_mode));
    } else {
      log::info(kTarget, "Cleaning up resources after process termination");
      log::info(kTarget, "[monitor] should_cleanup=true is_stopping={} mode={}", is_stopping, mode);
      if (mode == engine::ProxyMode::SystemProxy) {
        if (auto cleared = engine::clear_system_proxy(app); !cleared)
          log::error(kTarget, "Failed to unset proxy after process termination: {}", cleared.error());
      } else if (mode == engine::ProxyMode::TunProxy) {
        engine::on_process_terminated(app, is_stopping);
      }
      acquire()->reset();
    }
  }

  nlohmann::json payload = nlohmann::json::object();
  payload["code"] = end.code ? nlohmann::json(*end.code) : nlohmann::json(nullptr);
  payload["signal"] = end.signal ? nlohmann::json(*end.signal) : nlohmann::json(nullptr);
  if (auto emitted = app.emit(kStatusChangedEvent, payload); !emitted)
    log::error(kTarget, "Failed to emit status-changed event: {}", emitted.error());

  // A superseded core must not move the state either: by now it may be the
  // newer start's starting state, which this exit would fail. The newer start
  // forces the old state to idle itself.
  const auto state = engine::snapshot(app);
  const std::string_view kind = state.kind();
  if (superseded) {
    log::info(kTarget, "[monitor] intent=None reason=superseded engine_state={} code={}", kind, optional_text(end.code));
  } else if (kind == "starting" || kind == "running") {
    const int n = end.code.value_or(-1);
    if (n != 0) {
      log::info(kTarget, "[monitor] intent=Fail reason=unexpected_exit engine_state={} code={}", kind, n);
      (void)engine::transition(app, engine::IntentFail{fmt::format("sing-box exited unexpectedly (code={})", n)});
    } else {
      log::info(kTarget, "[monitor] intent=MarkIdle reason=clean_exit engine_state={} code=0", kind);
      (void)engine::transition(app, engine::IntentMarkIdle{});
    }
  } else if (kind == "stopping") {
    log::info(kTarget, "[monitor] intent=MarkIdle reason=user_stop engine_state={} code={}", kind,
              optional_text(end.code));
    (void)engine::transition(app, engine::IntentMarkIdle{});
  } else {
    log::info(kTarget, "[monitor] intent=none engine_state={} code={} no transition taken", kind,
              optional_text(end.code));
  }
}

bool is_ascii(std::string_view text) noexcept {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The line as valid UTF-8; ASCII (nearly every core line) is taken as it is.
std::string lossy_text(std::string&& raw) { return is_ascii(raw) ? std::move(raw) : app::utf8_lossy(raw); }

// A named coroutine: its inputs live in the frame as parameters.
asio::awaitable<void> run_monitor(platform::AppHandle* app, platform::CommandEvents events, engine::ProxyMode mode,
                                  std::uint32_t pid, std::uint64_t start_epoch, std::uint64_t ticket,
                                  std::optional<CoreLogFile> file, std::chrono::steady_clock::time_point started) {
  auto data = app->try_state<app::AppData>();
  if (!data) log::error(kTarget, "[sing-box] pid={} monitor has no AppData; line buffers are not fed", pid);
  bool terminated = false;
  auto to_file = [&file](std::string_view text) {
    if (file) file->write_line(text);
  };
  // Everything queued is taken per wake-up; the file is flushed once the
  // batch is done, so lines reach it in order and without delay.
  for (auto batch = co_await events.next_batch(); !batch.empty(); batch = co_await events.next_batch()) {
    for (auto& event : batch) {
      if (terminated) {
        // After the exit only late output is kept, and only in the file.
        if (event.kind == Kind::Stdout || event.kind == Kind::Stderr) to_file(lossy_text(std::move(event.text)));
        continue;
      }
      switch (event.kind) {
        case Kind::Stderr: {
          log::debug(kTarget, "[sing-box-event] pid={} Stderr", pid);
          std::string text = lossy_text(std::move(event.text));
          to_file(text);
          scan_stderr_for_bind_error(pid, text);
          if (data) data->write(std::move(text), false);
          break;
        }
        case Kind::Stdout:
          log::debug(kTarget, "[sing-box-event] pid={} Stdout", pid);
          to_file(lossy_text(std::move(event.text)));
          break;
        case Kind::Error:
          log::debug(kTarget, "[sing-box-event] pid={} Error", pid);
          log::error(kTarget, "[sing-box] pid={} process error: {}", pid, event.text);
          to_file(fmt::format("[ERROR] {}", event.text));
          if (data) data->write(event.text, true);
          break;
        case Kind::Terminated:
          terminated = true;
          // The core's last words are on disk before the clean-up starts.
          if (file) file->flush();
          handle_termination(*app, mode, pid, start_epoch, ticket, Termination{event.code, event.signal}, started);
          break;
      }
    }
    if (file) file->flush();
  }
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

void scan_stderr_for_bind_error(std::uint32_t pid, std::string_view line) {
  const std::string lower = ascii_lower(line);
  std::string_view shown = line;
  while (!shown.empty() && (shown.back() == ' ' || (shown.back() >= '\t' && shown.back() <= '\r'))) shown.remove_suffix(1);
  if (lower.find("address already in use") != std::string::npos || lower.find("eaddrinuse") != std::string::npos) {
    log::warn(kTarget, "[sing-box] pid={} BIND FAILED: {}", pid, shown);
  } else if (lower.find("listen tcp") != std::string::npos && lower.find("bind:") != std::string::npos) {
    log::warn(kTarget, "[sing-box] pid={} listener error: {}", pid, shown);
  }
}

void spawn_process_monitor(platform::AppHandle& app, platform::CommandEvents events, engine::ProxyMode mode,
                           std::uint32_t pid, std::uint64_t start_epoch, std::uint64_t start_ticket) {
  auto file = prepare_log_file(app);
  log::info(kTarget, "[sing-box] monitor attached pid={} mode={}", pid, mode);
  const auto started = std::chrono::steady_clock::now();
  platform::Runtime::get().spawn(
      run_monitor(&app, std::move(events), mode, pid, start_epoch, start_ticket, std::move(file), started));
}

}  // namespace varnox::core
