// Which core exit may clean up: a core is superseded only by a later launch;
// an exit during pending starts waits for all of them, however many give up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/start_ticket.hpp"

namespace varnox::core {
namespace {

// Records what became of one exit's handling.
struct Outcome {
  std::vector<std::string> calls;
  ParkedHandling handling() {
    return [this](bool superseded) { calls.push_back(superseded ? "superseded" : "ran"); };
  }
};

void run_all(std::vector<std::function<void()>> handlings) {
  for (auto& h : handlings) h();
}

// A start that launched and recorded its core.
std::uint64_t settled_launch(std::uint64_t ticket) {
  const std::uint64_t launch = confirm_start(ticket);
  EXPECT_TRUE(settle_launch(launch).empty());
  return launch;
}

TEST(StartTickets, AnExitDuringPendingStartsWaitsForThemAll) {
  const std::uint64_t running = settled_launch(claim_start());

  // Two starts claim and both give up (a port error, a refused transition):
  // the exit runs once the last of them has gone, not before.
  const std::uint64_t first = claim_start();
  const std::uint64_t second = claim_start();
  Outcome exit;
  EXPECT_EQ(begin_exit_handling(running, exit.handling()), ExitVerdict::Parked);
  EXPECT_TRUE(abandon_start(second).empty());
  EXPECT_TRUE(exit.calls.empty());
  auto released = abandon_start(first);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_TRUE(exit_handling_running());  // a launch now waits for it
  run_all(std::move(released));
  EXPECT_EQ(exit.calls, std::vector<std::string>{"ran"});
  EXPECT_FALSE(exit_handling_running());

  // Nothing pending any more: the same core's later exit is handled at once.
  Outcome again;
  EXPECT_EQ(begin_exit_handling(running, again.handling()), ExitVerdict::Current);
  EXPECT_TRUE(exit_handling_running());
  finish_exit_handling();
  EXPECT_FALSE(exit_handling_running());
  EXPECT_TRUE(again.calls.empty());
}

TEST(StartTickets, AParkedExitIsSupersededWhenAPendingStartLaunches) {
  const std::uint64_t old_launch = settled_launch(claim_start());
  const std::uint64_t abandoned = claim_start();
  const std::uint64_t winner = claim_start();
  Outcome exit;
  EXPECT_EQ(begin_exit_handling(old_launch, exit.handling()), ExitVerdict::Parked);
  const std::uint64_t new_launch = settled_launch(winner);
  EXPECT_GT(new_launch, old_launch);
  EXPECT_EQ(newest_launch(), new_launch);
  EXPECT_EQ(exit.calls, std::vector<std::string>{"superseded"});
  // The other start giving up afterwards brings nothing back.
  EXPECT_TRUE(abandon_start(abandoned).empty());
  EXPECT_EQ(exit.calls.size(), 1u);

  // From now on the old core's exits are superseded outright, whether or not
  // a start is pending; the new core's are not.
  Outcome late;
  EXPECT_EQ(begin_exit_handling(old_launch, late.handling()), ExitVerdict::Superseded);
  Outcome current;
  EXPECT_EQ(begin_exit_handling(new_launch, current.handling()), ExitVerdict::Current);
  finish_exit_handling();
  EXPECT_TRUE(late.calls.empty());
}

TEST(StartTickets, AClaimAloneSupersedesNothing) {
  const std::uint64_t launch = settled_launch(claim_start());
  const std::uint64_t pending = claim_start();
  // The start has not launched: the core is not superseded, only held.
  Outcome exit;
  EXPECT_EQ(begin_exit_handling(launch, exit.handling()), ExitVerdict::Parked);
  EXPECT_EQ(newest_launch(), launch);
  run_all(abandon_start(pending));
  EXPECT_EQ(exit.calls, std::vector<std::string>{"ran"});
}

// The core of a launch whose start is still launching (or undoing a failed
// launch, which stops that core itself) ends: its handling waits for the
// start, so the start's outcome is not overtaken by the exit it caused.
TEST(StartTickets, AnExitWhileItsOwnStartIsLaunchingIsHeldUntilTheLaunchSettles) {
  const std::uint64_t launch = confirm_start(claim_start());
  Outcome exit;
  EXPECT_EQ(begin_exit_handling(launch, exit.handling()), ExitVerdict::Held);
  EXPECT_FALSE(exit_handling_running());

  // A newer start that gives up meanwhile does not release it.
  EXPECT_TRUE(abandon_start(claim_start()).empty());
  EXPECT_TRUE(exit.calls.empty());

  auto released = settle_launch(launch);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_TRUE(exit_handling_running());
  run_all(std::move(released));
  EXPECT_EQ(exit.calls, std::vector<std::string>{"ran"});
  EXPECT_FALSE(exit_handling_running());
  EXPECT_TRUE(settle_launch(launch).empty()) << "settled twice";
}

TEST(StartTickets, AHeldExitWaitsForAStartPendingAtSettlingAndIsSupersededByANewerLaunch) {
  const std::uint64_t launch = confirm_start(claim_start());
  Outcome exit;
  EXPECT_EQ(begin_exit_handling(launch, exit.handling()), ExitVerdict::Held);
  const std::uint64_t newer = claim_start();
  EXPECT_TRUE(settle_launch(launch).empty()) << "a start is pending";
  EXPECT_TRUE(exit.calls.empty());
  const std::uint64_t newer_launch = confirm_start(newer);
  EXPECT_EQ(exit.calls, std::vector<std::string>{"superseded"});
  // The older launch settling late changes nothing for the newer one.
  EXPECT_TRUE(settle_launch(launch).empty());
  Outcome newer_exit;
  EXPECT_EQ(begin_exit_handling(newer_launch, newer_exit.handling()), ExitVerdict::Held);
  run_all(settle_launch(newer_launch));
  EXPECT_EQ(newer_exit.calls, std::vector<std::string>{"ran"});
}

}  // namespace
}  // namespace varnox::core
