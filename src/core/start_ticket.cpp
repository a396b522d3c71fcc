#include "core/start_ticket.hpp"

#include <atomic>
#include <mutex>

namespace varnox::core {
namespace {

struct Tickets {
  std::mutex mutex;
  std::uint64_t last_issued = 0;
  // The newest start still in effect; a start that gave up hands this back.
  std::uint64_t newest = 0;
  std::uint64_t before_newest = 0;
};

Tickets& tickets() {
  static Tickets instance;
  return instance;
}

}  // namespace

std::uint64_t claim_start() noexcept {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  t.before_newest = t.newest;
  t.newest = ++t.last_issued;
  return t.newest;
}

std::uint64_t newest_start() noexcept {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  return t.newest;
}

void abandon_start(std::uint64_t ticket) noexcept {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  if (t.newest == ticket) t.newest = t.before_newest;
}

}  // namespace varnox::core
