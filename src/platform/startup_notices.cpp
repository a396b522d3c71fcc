/*
 * Collects notices from any thread in one list, under a mutex that also guards the observer.
 * Taking the list empties it within the same lock, so a notice is handed out once, and one
 * recorded later waits for the next call.
 */
#include "platform/startup_notices.hpp"

#include <mutex>
#include <utility>

namespace varnox::platform {
namespace {

// Leaked on purpose: services may record from any thread until the process ends.
std::mutex& notices_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::vector<StartupNotice>& notices() {
  static auto* list = new std::vector<StartupNotice>;
  return *list;
}

std::function<void(const StartupNotice&)>& observer() {
  static auto* current = new std::function<void(const StartupNotice&)>;
  return *current;
}

}  // namespace

void set_startup_notice_observer(std::function<void(const StartupNotice&)> fn) {
  std::lock_guard lock(notices_mutex());
  observer() = std::move(fn);
}

void record_startup_notice(StartupNotice notice) {
  std::function<void(const StartupNotice&)> tell;
  {
    std::lock_guard lock(notices_mutex());
    // The observer is copied so that it can run after the lock is released; it may then call these
    // functions itself without deadlock.
    tell = observer();
    notices().push_back(notice);
  }
  if (tell) tell(notice);
}

std::vector<StartupNotice> take_startup_notices() {
  std::lock_guard lock(notices_mutex());
  return std::exchange(notices(), {});
}

}  // namespace varnox::platform
