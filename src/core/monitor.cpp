#include "core/monitor.hpp"

#include <chrono>
#include <optional>
#include <system_error>

#include "core/app_data.hpp"
#include "utils/ascii_search.hpp"
#include "utils/utf8_lossy.hpp"
#include "core/core_log.hpp"
#include "core/termination.hpp"
#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::core::monitor";
constexpr std::string_view kLogTarget = "quorlet_sing_box_lib::core::log";

using Kind = platform::CommandEvent::Kind;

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

// The text as valid UTF-8; ASCII (nearly every core line) is taken as it is.
// A block of lines converts as its lines do one by one: "\n" never lies
// inside a multi-byte sequence.
std::string lossy_text(std::string&& raw) { return utils::is_ascii(raw) ? std::move(raw) : utils::utf8_lossy(raw); }

// The words of a failed bind, matched regardless of case.
bool mentions_address_in_use(std::string_view text) noexcept {
  return utils::contains_ascii_nocase(text, "address already in use") || utils::contains_ascii_nocase(text, "eaddrinuse");
}

// Every word the bind-error scan of a line looks at first.
constexpr std::string_view kScanWords[] = {"address already in use", "eaddrinuse", "listen tcp"};

// Calls fn(line) for each line of a block ("\n"-separated, the last without one).
template <class Fn>
void for_each_line(std::string_view block, Fn&& fn) {
  for (std::size_t start = 0;;) {
    const auto end = block.find('\n', start);
    fn(block.substr(start, end == std::string_view::npos ? block.size() - start : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// The standard-error block's work beyond the file: the bind-error scan of
// every line, and the newest lines into the AppData buffer.
void take_stderr_block(std::uint32_t pid, std::string_view block, core::AppData* data) {
  // One look at the whole block first: a bind failure is rare, and most
  // blocks hold none of the words the scan looks for.
  if (utils::contains_any_ascii_nocase(block, kScanWords)) {
    for_each_line(block, [pid](std::string_view line) { scan_stderr_for_bind_error(pid, line); });
  }
  if (!data) return;
  // The buffer keeps its newest kMaxLogLines lines; earlier lines of the same
  // block would be pushed out at once, so only the last ones are written.
  std::size_t first = 0;
  std::size_t lines = 0;
  for (std::size_t end = block.size(); lines < core::AppData::kMaxLogLines; ++lines) {
    const auto newline = end == 0 ? std::string_view::npos : block.rfind('\n', end - 1);
    if (newline == std::string_view::npos) {
      first = 0;
      ++lines;
      break;
    }
    first = newline + 1;
    end = newline;
  }
  for_each_line(block.substr(first), [data](std::string_view line) { data->write(std::string(line), false); });
}

// A named coroutine: its inputs live in the frame as parameters.
asio::awaitable<void> run_monitor(platform::AppHandle* app, platform::CommandEvents events, engine::ProxyMode mode,
                                  std::uint32_t pid, std::uint64_t start_epoch, std::uint64_t launch,
                                  std::optional<CoreLogFile> file, std::chrono::steady_clock::time_point started) {
  auto data = app->try_state<core::AppData>();
  if (!data) log::error(kTarget, "[sing-box] pid={} monitor has no AppData; line buffers are not fed", pid);
  bool terminated = false;
  auto to_file = [&file](std::string_view text) {
    if (file) file->write_line(text);
  };
  // Output texts go back to the reader once used: their memory takes the
  // next read, instead of an allocation per block.
  auto output_to_file = [&](std::string&& raw) {
    std::string text = lossy_text(std::move(raw));
    to_file(text);
    return text;
  };
  // Everything queued is taken per wake-up; the file is flushed once the
  // batch is done, so lines reach it in order and without delay.
  for (auto batch = co_await events.next_batch(); !batch.empty(); batch = co_await events.next_batch()) {
    for (auto& event : batch) {
      if (terminated) {
        // After the exit only late output is kept, and only in the file.
        if (event.kind == Kind::Stdout || event.kind == Kind::Stderr) events.recycle(output_to_file(std::move(event.text)));
        continue;
      }
      switch (event.kind) {
        case Kind::Stderr: {
          log::debug(kTarget, "[sing-box-event] pid={} Stderr", pid);
          std::string text = output_to_file(std::move(event.text));
          take_stderr_block(pid, text, data.get());
          events.recycle(std::move(text));
          break;
        }
        case Kind::Stdout:
          log::debug(kTarget, "[sing-box-event] pid={} Stdout", pid);
          events.recycle(output_to_file(std::move(event.text)));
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
          handle_termination(*app, CoreExit{.mode = mode, .pid = pid, .start_epoch = start_epoch, .launch = launch,
                                             .started = started, .end = {event.code, event.signal}});
          break;
      }
    }
    if (file) file->flush();
  }
}

}  // namespace

void scan_stderr_for_bind_error(std::uint32_t pid, std::string_view line) {
  std::string_view shown = line;
  while (!shown.empty() && (shown.back() == ' ' || (shown.back() >= '\t' && shown.back() <= '\r'))) shown.remove_suffix(1);
  if (mentions_address_in_use(line)) {
    log::warn(kTarget, "[sing-box] pid={} BIND FAILED: {}", pid, shown);
  } else if (utils::contains_ascii_nocase(line, "listen tcp") && utils::contains_ascii_nocase(line, "bind:")) {
    log::warn(kTarget, "[sing-box] pid={} listener error: {}", pid, shown);
  }
}

void spawn_process_monitor(platform::AppHandle& app, platform::CommandEvents events, engine::ProxyMode mode,
                           std::uint32_t pid, std::uint64_t start_epoch, std::uint64_t launch) {
  auto file = prepare_log_file(app);
  log::info(kTarget, "[sing-box] monitor attached pid={} mode={}", pid, mode);
  const auto started = std::chrono::steady_clock::now();
  platform::Runtime::get().spawn(
      run_monitor(&app, std::move(events), mode, pid, start_epoch, launch, std::move(file), started));
}

}  // namespace varnox::core
