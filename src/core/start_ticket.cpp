#include "core/start_ticket.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace varnox::core {
namespace {

struct Tickets {
  std::mutex mutex;
  std::uint64_t last_ticket = 0;
  std::set<std::uint64_t> pending;  // every live start, however many gave up before
  std::uint64_t newest_launch = 0;
  int running = 0;  // exit handlings in progress
  std::vector<ParkedHandling> parked;  // exits waiting for the pending starts
};

Tickets& tickets() {
  static Tickets instance;
  return instance;
}

}  // namespace

std::uint64_t claim_start() {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  const std::uint64_t ticket = ++t.last_ticket;
  t.pending.insert(ticket);
  return ticket;
}

bool exit_handling_running() {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  return t.running > 0;
}

std::uint64_t confirm_start(std::uint64_t ticket) {
  auto& t = tickets();
  std::vector<ParkedHandling> dropped;
  std::uint64_t launch = 0;
  {
    std::lock_guard lock(t.mutex);
    t.pending.erase(ticket);
    launch = ++t.newest_launch;
    // Every parked exit belongs to an earlier launch: this one owns all now.
    dropped.swap(t.parked);
  }
  for (auto& handling : dropped) handling(true);
  return launch;
}

std::vector<std::function<void()>> abandon_start(std::uint64_t ticket) {
  auto& t = tickets();
  std::vector<std::function<void()>> to_run;
  std::lock_guard lock(t.mutex);
  t.pending.erase(ticket);
  if (!t.pending.empty()) return to_run;
  for (auto& parked : t.parked) {
    ++t.running;
    to_run.push_back([handling = std::move(parked)] {
      struct Finish {
        ~Finish() { finish_exit_handling(); }
      } finish;
      handling(false);
    });
  }
  t.parked.clear();
  return to_run;
}

ExitVerdict begin_exit_handling(std::uint64_t launch, ParkedHandling handling) {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  if (launch < t.newest_launch) return ExitVerdict::Superseded;
  if (!t.pending.empty()) {
    t.parked.push_back(std::move(handling));
    return ExitVerdict::Parked;
  }
  ++t.running;
  return ExitVerdict::Current;
}

void finish_exit_handling() {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  if (t.running > 0) --t.running;
}

std::uint64_t newest_launch() {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  return t.newest_launch;
}

}  // namespace varnox::core
