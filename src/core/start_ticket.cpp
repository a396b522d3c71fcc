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
  std::uint64_t settling = 0;  // the newest launch while its start is still launching, else 0
  int running = 0;  // exit handlings in progress
  std::vector<ParkedHandling> parked;  // exits waiting for the pending starts
};

// Never destroyed, like the process record: runtime workers are not joined
// at exit, and a core that ends late during the quit still reaches this.
Tickets& tickets() {
  static auto* const instance = new Tickets();
  return *instance;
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
    t.settling = launch;
    // Every parked exit belongs to an earlier launch: this one owns all now.
    dropped.swap(t.parked);
  }
  for (auto& handling : dropped) handling(true);
  return launch;
}

namespace {

// The parked handlings, once nothing is pending or settling any more; each
// counts as running until it has finished.
std::vector<std::function<void()>> release_parked(Tickets& t) {
  std::vector<std::function<void()>> to_run;
  if (!t.pending.empty() || t.settling != 0) return to_run;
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

}  // namespace

std::vector<std::function<void()>> abandon_start(std::uint64_t ticket) {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  t.pending.erase(ticket);
  return release_parked(t);
}

std::vector<std::function<void()>> settle_launch(std::uint64_t launch) {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  // A newer launch took over meanwhile: its start settles, not this one.
  if (t.settling != launch) return {};
  t.settling = 0;
  return release_parked(t);
}

ExitVerdict begin_exit_handling(std::uint64_t launch, ParkedHandling handling) {
  auto& t = tickets();
  std::lock_guard lock(t.mutex);
  if (launch < t.newest_launch) return ExitVerdict::Superseded;
  if (!t.pending.empty() || t.settling == launch) {
    t.parked.push_back(std::move(handling));
    return t.settling == launch ? ExitVerdict::Held : ExitVerdict::Parked;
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
