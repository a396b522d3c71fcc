#include "core/desktop_proxy.hpp"

#include <algorithm>
#include <mutex>

#include "core/start_ticket.hpp"
#include "engine/common/sysproxy.hpp"
#include "platform/log.hpp"

namespace varnox::core {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::common::sysproxy";

// Held across the desktop tools on purpose: the order of the writes is the
// point. The tools answer in tens of milliseconds. Never destroyed: a core
// that ends during the exit may still clear.
struct DesktopProxyOrder {
  std::mutex mutex;
  std::uint64_t owner = 0;  // the launch whose set is in effect, 0 after a clear
  std::uint64_t cleared_through = 0;  // the newest launch that a clear was for
};

DesktopProxyOrder& order() {
  static auto* const instance = new DesktopProxyOrder();
  return *instance;
}

}  // namespace

VoidResult set_desktop_proxy_for(const platform::AppHandle& app, std::uint64_t launch) {
  auto& o = order();
  std::lock_guard lock(o.mutex);
  if (const std::uint64_t newest = newest_launch(); newest != launch) {
    log::info(kTarget, "[sysproxy] set for launch {} skipped: launch {} is newer", launch, newest);
    return {};
  }
  // Its core was stopped or has ended since (a reload's re-apply that comes
  // after a stop): the desktop must not point at a dead port again.
  if (launch <= o.cleared_through) {
    log::info(kTarget, "[sysproxy] set for launch {} skipped: its desktop proxy was cleared already", launch);
    return {};
  }
  auto set = engine::set_system_proxy(app);
  if (set) o.owner = launch;
  return set;
}

namespace {

// Whether a clear for `launch` is to run; holds the order's lock.
bool clear_goes_ahead(DesktopProxyOrder& o, std::uint64_t launch) {
  o.cleared_through = std::max(o.cleared_through, launch);
  if (o.owner > launch) {
    log::info(kTarget, "[sysproxy] clear for launch {} skipped: launch {} set the desktop proxy since", launch, o.owner);
    return false;
  }
  o.owner = 0;
  return true;
}

}  // namespace

VoidResult clear_desktop_proxy_for(const platform::AppHandle& app, std::uint64_t launch) {
  auto& o = order();
  std::lock_guard lock(o.mutex);
  if (!clear_goes_ahead(o, launch)) return {};
  return engine::clear_system_proxy(app);
}

Result<bool> clear_desktop_proxy_quietly_for(std::uint64_t launch) {
  auto& o = order();
  std::lock_guard lock(o.mutex);
  if (!clear_goes_ahead(o, launch)) return false;
  if (auto cleared = engine::platform_clear_system_proxy(); !cleared) return Err(cleared.error());
  return true;
}

bool repair_desktop_proxy_in_order(const std::function<void()>& repair) {
  auto& o = order();
  std::lock_guard lock(o.mutex);
  if (o.owner != 0) {
    log::info(kTarget, "[sysproxy] start-up repair skipped: launch {} set the desktop proxy", o.owner);
    return false;
  }
  repair();
  return true;
}

}  // namespace varnox::core
