/*
 * Works out from the command line and settings.json how this start behaves. The post-update marker
 * in that file serves two decisions: a fresh one overrides a silent start and drops the start-up
 * deep link. The deep-link step removes the marker, so decide_silent has to run before it. The
 * time is passed in by the caller, which keeps the age arithmetic free of the clock.
 */
#include "app/startup_options.hpp"

#include <chrono>
#include <fstream>
#include <iterator>

#include "core/app_data.hpp"
#include "app/deep_link.hpp"
#include "platform/log.hpp"
#include "platform/plugins/store.hpp"

namespace varnox::app {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::app::setup";

// An unknown data directory is an error here, as the joined path would otherwise be relative.
// Callers choose their own fallback: the start stays silent, the migration is skipped, the link is
// kept.
Result<std::shared_ptr<platform::Store>> open_settings(platform::AppHandle& app) {
  if (app.paths().data_dir.empty()) return Err("unknown path");
  return platform::Store::open(app.paths().data_dir / "settings.json");
}

}  // namespace

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL byte: "app\0--silent\0" gives two entries, and an empty argument
  // keeps its place as an empty string. A file that cannot be read gives an empty list.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Without the clamp a negative count would turn into a huge unsigned time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::uint64_t> marker_time(const nlohmann::json& marker) {
  if (!marker.is_object()) return std::nullopt;
  auto at = marker.find("at");
  if (at == marker.end()) return std::nullopt;
  if (at->is_number_unsigned()) return at->get<std::uint64_t>();
  // Reached by values held as signed integers: 5 is accepted, -1 is not. A float such as 5.0 fails
  // both tests.
  if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(at->get<std::int64_t>());
  return std::nullopt;
}

// A plain unsigned subtraction would wrap: with at 1000 and now 400 the age is 0, so a marker from
// the future counts as fresh.
std::uint64_t marker_age(std::uint64_t at, std::uint64_t now) { return now > at ? now - at : 0; }

bool decide_silent(platform::AppHandle& app, const std::vector<std::string>& args, std::uint64_t now) {
  bool requested = false;
  // Index 0 is the program path, so the search begins after it.
  for (std::size_t i = 1; i < args.size(); ++i) requested = requested || args[i] == kSilentArg;
  if (!requested) return false;
  auto store = open_settings(app);
  if (!store) return true;
  auto marker = (*store)->get(kUpdateMarkerKey);
  if (!marker) return true;
  // A marker 299999 ms old shows the window, one of 300000 ms leaves the start silent, and so does
  // a marker without a usable time.
  auto at = marker_time(*marker);
  // A start right after an update shows the window although autostart asked
  // for a silent one.
  return !(at && marker_age(*at, now) < kUpdateMarkerTtlMs);
}

void migrate_autostart(platform::AppHandle& app, const platform::Autostart& autostart) {
  auto store = open_settings(app);
  if (!store) {
    log::warn(kTarget, "[startup] autostart migration skipped, store unavailable: {}", store.error());
    return;
  }
  if ((*store)->has(kAutostartMigratedKey)) return;
  auto enabled = autostart.is_enabled();
  // Returning before the flag is set lets the next start try again.
  if (!enabled) {
    log::warn(kTarget, "[startup] autostart state unreadable: {}", enabled.error());
    return;
  }
  // An entry that is switched off stays off, but the flag below is set all the same, so enabling
  // it later does not trigger this step.
  if (*enabled) {
    VoidResult done = autostart.disable();
    if (done) done = autostart.enable();
    if (!done) {
      log::warn(kTarget, "[startup] autostart re-register failed: {}", done.error());
      return;
    }
    log::info(kTarget, "[startup] autostart re-registered with {}", kSilentArg);
  }
  (*store)->set(kAutostartMigratedKey, true);
  (void)(*store)->save();
}

void handle_cold_start_deep_link(platform::AppHandle& app, const std::optional<std::vector<std::string>>& links,
                                 std::uint64_t now) {
  if (!links || links->empty()) return;
  // Only the first link counts. Without a usable one the function returns before it touches the
  // marker.
  auto url = parse_url(links->front());
  if (!url) return;
  auto payload = extract_deep_link_data(*url);
  if (!payload) return;

  bool suppress = false;
  if (auto store = open_settings(app); !store) {
    log::warn(kTarget, "[update-suppress] failed to load settings.json, not suppressing: {}", store.error());
  } else {
    // Fetched ahead of the removal below, because the age is judged only afterwards.
    auto marker = (*store)->get(kUpdateMarkerKey);
    (*store)->remove(kUpdateMarkerKey);
    (void)(*store)->save();
    if (!marker) {
      log::info(kTarget, "[update-suppress] no marker present → not suppressing");
    } else if (auto at = marker_time(*marker); !at) {
      log::warn(kTarget, "[update-suppress] marker malformed (no u64 `at`) → not suppressing");
    } else if (const auto age = marker_age(*at, now); age < kUpdateMarkerTtlMs) {
      log::info(kTarget, "[update-suppress] marker age={}ms < ttl={}ms → suppressing argv deep link", age,
                kUpdateMarkerTtlMs);
      suppress = true;
    } else {
      log::info(kTarget, "[update-suppress] marker age={}ms ≥ ttl={}ms → not suppressing (stale residue)", age,
                kUpdateMarkerTtlMs);
    }
  }

  if (suppress) {
    log::info(kTarget, "Cold-start deep link suppressed (post-update replay): data-len={} apply={}",
              payload->data.size(), payload->apply);
    return;
  }
  // The data is usually a subscription address with an access token: the log
  // line carries its length, not the text.
  log::info(kTarget, "Cold-start deep link config data: {} apply={}", data_summary(*payload), payload->apply);
  // Needs the AppData that setup registers earlier; without it the link is dropped. The payload is
  // moved from here, so it has to be logged first.
  if (auto app_data = app.try_state<core::AppData>()) app_data->store_pending_deep_link(std::move(*payload));
}

}  // namespace varnox::app
